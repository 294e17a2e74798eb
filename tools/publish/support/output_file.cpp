/*
 * Writes a file by filling a scratch file in the target's folder and renaming it into place.
 * replaceFile is the simple case: it gives replaceFileWith a callback that writes the bytes.
 * Whether the callback or the rename fails, the scratch file is removed and the error names the
 * target.
 */
#include "support/output_file.h"

#include "fs/files.h"

#include <unistd.h>

namespace publish::support {

std::expected<void, std::string> replaceFileWith(const std::filesystem::path& target,
    const std::function<std::expected<void, std::string>(const std::filesystem::path& scratch)>& write)
{
    // The process id keeps two runs into the same folder apart.
    const std::filesystem::path scratch = target.parent_path()
        / ("." + target.filename().string() + ".partial-" + std::to_string(::getpid()));
    std::error_code error;
    if (auto written = write(scratch); !written) {
        std::filesystem::remove(scratch, error);
        // The scratch name means nothing to the user: the error names the file being written.
        std::string text = written.error();
        const std::string from = scratch.string();
        // The search resumes after the inserted name, so replaced text is not scanned again.
        for (auto at = text.find(from); at != std::string::npos;
             at = text.find(from, at + target.string().size()))
            text.replace(at, from.size(), target.string());
        return std::unexpected(text);
    }
    // Both names lie in one folder, so the rename need not cross file systems, which it could not
    // do.
    std::filesystem::rename(scratch, target, error);
    if (error) {
        // Taken before the cleanup, because remove reuses `error` and would overwrite the reason.
        const std::string reason = error.message();
        std::filesystem::remove(scratch, error);
        return std::unexpected("cannot write " + target.string() + ": " + reason);
    }
    return {};
}

std::expected<void, std::string> replaceFile(const std::filesystem::path& target, std::string_view bytes)
{
    return replaceFileWith(
        target, [&](const std::filesystem::path& scratch) { return files::writeAll(scratch, bytes); });
}

} // namespace publish::support
