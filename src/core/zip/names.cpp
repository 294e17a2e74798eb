/*
 * Reduces a member name to a relative path of plain components, and tells by that form whether a
 * member would land on a given file.
 */
#include "zip/zip.h"

namespace zip {

namespace {

bool isDrive(std::string_view component)
{
    return component.size() == 2 && component[1] == ':'
        && ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

} // namespace

std::string cleanMemberName(std::string_view name)
{
    std::string clean;
    bool first = true;
    while (!name.empty() || first) {
        const std::size_t slash = name.find('/');
        const std::string_view component = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
        // Only the leading component can be a drive: "C:/x" gives "x", but "a/C:/x" stays whole.
        const bool drive = first && isDrive(component);
        first = false;
        // ".." is dropped, not resolved against its parent: "a/../b" becomes "a/b".
        if (drive || component.empty() || component == "." || component == "..")
            continue;
        if (!clean.empty())
            clean += '/';
        clean += component;
    }
    return clean;
}

bool landsOn(std::string_view memberName, std::string_view fileName)
{
    // Otherwise a name that cleans to nothing, such as "../", would match an empty `fileName`.
    if (fileName.empty())
        return false;
    return memberName == fileName || cleanMemberName(memberName) == fileName;
}

bool overwritesProgram(std::string_view memberName, std::string_view programName)
{
    return landsOn(memberName, programName);
}

} // namespace zip
