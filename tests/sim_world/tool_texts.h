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

// How every line about a wrong command line ends.
constexpr const char *usage =
    "; usage: zimflash [--port PORT] [--wait SECONDS] [--verify <image.bin> | --read <file> | [--] <image.bin>],"
    " or zimflash --list\n";

// A word that starts with a dash after the image.
inline std::string option_after_image(const std::string &word)
{
    return "Option after the image: " + word + usage;
}

// The sector-0 erase of a device found in fallback identity.
constexpr const char *fallback_erase = "\rerase [100%]\n";

// An image with nothing past file offset `offset` for the update to write.
inline std::string nothing_to_write(const std::string &path, const char *offset = "0x32000")
{
    return path + " has no firmware past offset " + offset + " to write !!!\n";
}

// Several devices attached and no --port: the line before the run's output,
// for devices all in one identity (pid as "f581") and for devices in several.
inline std::string found_alike(int count, const char *pid, const char *port)
{
    return "Found " + std::to_string(count) + " devices as 05a9:" + pid + "; updating the one at " + port +
           " (choose with --port, see zimflash --list)\n";
}
inline std::string found_mixed(int count, const char *port, const char *identity)
{
    return "Found " + std::to_string(count) + " devices in different identities; updating the one at " + port +
           " in " + identity + " identity (choose with --port, see zimflash --list)\n";
}

// --result FILE that cannot take the record: refused before any USB.
inline std::string result_not_regular(const std::string &path)
{
    return "Result file " + path + " is not a regular file\n";
}
inline std::string result_cannot_append(const std::string &path, const std::string &why)
{
    return "Result file " + path + " cannot be appended to: " + why + "\n";
}

constexpr const char *sector_0_not_erased =
    "sector 0 could not be erased: the bootloader in flash may be incomplete, do not start the device !!!\n";

// The station (--all, --watch) in plain lines: "PORT[ LABEL] TEXT" per event.
namespace station {
constexpr const char *ports_bad =
    "Bad port \"1-x\" in --ports: give each as BUS-PORT[.PORT]..., as zimflash --list shows it\n";
constexpr const char *ports_twice = "Port 1-2 is named twice in --ports\n";
constexpr const char *labels_not_port_label =
    " line 2 is not PORT LABEL (a port as zimflash --list shows it, then one word)\n";
constexpr const char *labels_twice = " line 3: port 1-2 is labelled twice\n";
constexpr const char *label_too_long = " line 1: the label is longer than 128 bytes\n";
constexpr const char *log_dir_bad = " is not a writable directory\n";
constexpr const char *usage_tail = usage;
}  // namespace station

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
