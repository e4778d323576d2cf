// The tool's own lines as every tier expects them on standard output, to the
// letter: its typos and double blanks are what operators' scripts match.
#pragma once

#include <string>
#include <string_view>

namespace texts {

constexpr const char *init = "init device ...\n";
constexpr const char *replug =
    "Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!\n";
constexpr const char *success = "download successful!\n";

// The one line a run prints from a stop by signal on.
constexpr const char *update_interrupted =
    "update interrupted, the flash is incomplete: run \"sudo ./zimflash  binfile\" again !!!\n";
constexpr const char *verify_interrupted = "verify interrupted, the flash was not changed !!!\n";
constexpr const char *read_interrupted = "read-out interrupted, the flash was not changed !!!\n";

// What a run stopped by a signal prints after `before`, what it had printed
// when the signal came: the progress line under way ended, then the line.
inline std::string after_stop(std::string_view before, const char *line)
{
    return (before.empty() || before.back() == '\n' ? "" : "\n") + std::string(line);
}

// A whole update of a 1000-byte flash part over a blank flash: one sector,
// four program chunks, the last 232 bytes.
constexpr const char *update_1000 =
    "init device ...\n"
    "\rerase [100%]\n"
    "\rwrite addr [1%]\rwrite addr [26%]\rwrite addr [52%]\rwrite addr [77%]\n"
    "verify ...\n"
    "download successful!\n";

}  // namespace texts
