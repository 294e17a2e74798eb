/*
 * Walks an archive in order and hands the visitor every member's name with at most the first
 * `bytes` bytes of its content. A link gives its target text instead, while folders and encrypted
 * members give an empty head. The end of the archive is success; a failure to open or to advance
 * ends the walk with that error.
 */
#include "zip/zip.h"

#include "zip/reader.h"
#include "zip/target_files.h"

#include <algorithm>

namespace zip {

std::expected<void, Error> forEachHead(const std::filesystem::path& archive, std::size_t bytes,
    const std::function<void(MemberHead&& member)>& visit)
{
    detail::Reader reader;
    // Few bytes of each member: small reads.
    if (auto opened = detail::openArchive(reader, archive, detail::firstRead); !opened)
        return opened;
    for (;;) {
        auto next = detail::nextMember(reader);
        if (!next)
            return std::unexpected(next.error());
        if (!*next)
            return {};
        detail::Member& member = **next;
        MemberHead head{std::move(member.name), {}};
        if (member.link)
            head.head = member.linkText.substr(0, bytes);
        else if (!member.folder && !member.encrypted)
            while (head.head.size() < bytes) {
                const auto piece = detail::nextPiece(reader, member);
                // Only a member libarchive can skip but not read lets the walk go on.
                if (!piece && piece.error().kind != ErrorKind::Other)
                    return std::unexpected(piece.error());
                if (!piece || !*piece)
                    break;
                // Takes just what is missing: with a limit of 10 and pieces of 4 and 8 bytes, 4
                // and then 6 are kept.
                head.head.append((*piece)->data(), std::min((*piece)->size(), bytes - head.head.size()));
            }
        visit(std::move(head));
    }
}

} // namespace zip
