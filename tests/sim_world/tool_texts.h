// The tool's own lines as every tier expects them on standard output, to the
// letter: its typos and double blanks are what operators' scripts match.
#pragma once

#include <string>

namespace texts {

constexpr const char *init = "init device ...\n";
constexpr const char *replug =
    "Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!\n";
constexpr const char *success = "download successful!\n";

// A whole update of a 1000-byte flash part over a blank flash: one sector,
// four program chunks, the last 232 bytes.
constexpr const char *update_1000 =
    "init device ...\n"
    "\rerase [100%]\n"
    "\rwrite addr [1%]\rwrite addr [26%]\rwrite addr [52%]\rwrite addr [77%]\n"
    "verify ...\n"
    "download successful!\n";

// --result FILE that cannot take the record: refused before any USB.
inline std::string result_not_regular(const std::string &path)
{
    return "Result file " + path + " is not a regular file\n";
}
inline std::string result_cannot_append(const std::string &path, const std::string &why)
{
    return "Result file " + path + " cannot be appended to: " + why + "\n";
}

}  // namespace texts
