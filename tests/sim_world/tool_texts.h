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

// A port held by another run, and a port that cannot be locked: the port,
// the path refused (the lock directory or the lock file) and why.
inline std::string port_busy(const std::string &port)
{
    return "Port " + port + " is busy: another zimflash is updating the device there\n";
}
inline std::string cannot_lock(const std::string &port, const std::string &path, const std::string &why)
{
    return "Cannot lock port " + port + " (" + path + "): " + why + "\n";
}
namespace lock_refused {
constexpr const char *missing = "missing; run zimflash once as root to make it";
constexpr const char *symlink = "a symbolic link";
constexpr const char *not_a_directory = "not a directory";
constexpr const char *foreign_owner = "owned by another user";
constexpr const char *writable_by_others = "writable by others";
constexpr const char *not_a_regular_file = "not a regular file";
constexpr const char *no_access = "Permission denied";
}  // namespace lock_refused

}  // namespace texts
