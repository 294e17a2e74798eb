// The access list: reading splits at every CR LF and loses nothing but one empty last piece.
#include "channel/access_list.h"
#include "check.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = accessList::read(body);

    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        check(lines[i].find("\r\n") == std::string::npos, "a line holds a CR LF");
        if (i > 0)
            joined += "\r\n";
        joined += lines[i];
    }
    // The body is the lines joined with CR LF, followed by CR LF when its last piece was empty.
    const bool dropped = !lines.empty() && body.ends_with("\r\n");
    check(joined + (dropped ? "\r\n" : "") == body, "the lines joined with CR LF are not the body");
    // An empty last piece is dropped only once: a body of one CR LF is one empty line.
    check(body.empty() == lines.empty(), "a non-empty body gave no lines");

    bool reset = false;
    for (const std::string& line : lines) {
        check(accessList::accepts(lines, line), "a line of the list is not accepted as a password");
        reset = reset || line == "reset";
    }
    check(accessList::holdsReset(lines) == reset, "the reset line is found wrongly");
    return 0;
}
