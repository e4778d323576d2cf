// The tool's own lines as every tier expects them on standard output, to the
// letter: its typos and double blanks are what operators' scripts match.
// A line with variable parts is built by a function from those parts alone.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace texts {

// ---- The command line, refused before any USB ----

// How every line about a wrong command line ends.
constexpr const char *usage = ". Try 'zimflash --help'.\n";

// No image named at all.
constexpr const char *please_use = "Please use \"sudo ./zimflash  binfile\" to burn bin file !!!\n";

// The first line of --help, and all that --version prints.
constexpr const char *help_head = "Usage: zimflash <image.bin>\n";
inline std::string version(const char *number)
{
    return std::string("zimflash ") + number + "\n";
}

inline std::string unknown_option(const std::string &word)
{
    return "Unknown option " + word + usage;
}
inline std::string missing_value(const std::string &option)
{
    return "Missing value for " + option + usage;
}
inline std::string given_twice(const std::string &option)
{
    return "Option given twice: " + option + usage;
}
// A word after --list, --verify IMAGE or --read FILE.
inline std::string takes_nothing_more(const std::string &option, const std::string &word)
{
    return "Option " + option + " takes nothing more, not " + word + usage;
}
inline std::string one_of_verify_read(const std::string &second)
{
    return "Give one of --verify and --read, not both: " + second + usage;
}
inline std::string bad_wait(const std::string &word)
{
    return "Give --wait whole seconds from 1 to 3600, not " + word + usage;
}
// --label or --unit over 128 bytes.
inline std::string too_long(const std::string &option, int bytes)
{
    return "Give " + option + " at most 128 bytes, not " + std::to_string(bytes) + usage;
}
// --sha256 with anything but 64 hex digits.
inline std::string bad_sha256(const std::string &word)
{
    return "Give --sha256 the image's SHA-256 as 64 hex digits, not " + word + usage;
}
// A read-out has no image to pin.
inline const std::string sha256_with_read = std::string("Option --sha256 cannot go with --read") + usage;
// --station empty, or with a control character (shown escaped).
inline std::string bad_station(const std::string &word)
{
    return "Give --station a name without control characters, not " + word + usage;
}
// A word that starts with a dash after the image.
inline std::string option_after_image(const std::string &word)
{
    return "Option after the image: " + word + usage;
}
// An option beside one it cannot go with: --all or --watch beside an option
// of a single run or each other, --changed-only or --skip-blank beside a mode
// that writes nothing.
inline std::string cannot_go_with(const std::string &option, const std::string &other)
{
    return "Option " + option + " cannot go with " + other + usage;
}
// `word` as the tool shows it, escapes and all.
inline std::string bad_port(const std::string &word)
{
    return "Bad port \"" + word + "\": give it as BUS-PORT[.PORT]..., as zimflash --list shows it\n";
}

// ---- The image file, checked before any USB ----

inline std::string file_missing(const std::string &path)
{
    return "File " + path + " does not exist\n";
}
inline std::string file_not_readable(const std::string &path)
{
    return "File " + path + " is not readable\n";
}
inline std::string file_not_regular(const std::string &path)
{
    return "File " + path + " is not a regular file\n";
}
// What the image's or the read-out's file did not take ("open", "create",
// "write", "sync"), and why: strerror's words.
inline std::string file_failed(const std::string &path, const char *what, const char *why)
{
    return "File  " + path + " " + what + " faild, " + why + " !!!\n";
}
// A loaded image whose SHA-256 is not --sha256's, as given.
inline std::string sha256_differs(const std::string &path, const std::string &got, const std::string &pin)
{
    return "File " + path + " has SHA-256 " + got + ", not " + pin + " as --sha256 pins it\n";
}
// An image refused by its minisign signature, before any USB.
inline std::string no_signature(const std::string &sig)
{
    return "Signature file " + sig + " does not exist\n";
}
inline std::string not_a_signature(const std::string &sig, const std::string &why)
{
    return "Signature file " + sig + " is not a minisign signature: " + why + "\n";
}
inline std::string untrusted_key(const std::string &sig, const std::string &key_id)
{
    return "Signature file " + sig + " is by key " + key_id + ", which no --pubkey holds\n";
}
inline std::string signature_differs(const std::string &image, const std::string &sig)
{
    return "File " + image + " does not match its signature " + sig + "\n";
}
inline std::string comment_altered(const std::string &sig)
{
    return "Signature file " + sig + ": its trusted comment was altered\n";
}
// An image too large, or one that changed or came short while it was read.
constexpr const char *image_read_err = "Firm bin file read err\n";
// An image whose trailer or size is wrong.
inline std::string not_correct(const std::string &path)
{
    return path + " file is not correct!!!\n";
}
// An image with nothing past file offset `offset` for the update to write,
// or for --verify to compare.
inline std::string nothing_to_write(const std::string &path, const char *offset = "0x32000")
{
    return path + " has no firmware past offset " + offset + " to write !!!\n";
}
inline std::string nothing_to_verify(const std::string &path, const char *offset = "0x32000")
{
    return path + " has no firmware past offset " + offset + " to verify !!!\n";
}

// ---- Finding the device: the listing, the choice, the waits, the lock ----

constexpr const char *no_device = "no device found\n";

// One line of --list: the port, the product id as "f581", the identity.
inline std::string listed(const std::string &port, const char *pid, const char *identity)
{
    return port + " 05a9:" + pid + " " + identity + "\n";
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

// --wait: for any device, for the one at a port, for the one coming back
// after the boot download.
inline std::string waiting_for_any(int seconds)
{
    return "Waiting up to " + std::to_string(seconds) + " s for a device ...\n";
}
inline std::string waiting_at(int seconds, const std::string &port)
{
    return "Waiting up to " + std::to_string(seconds) + " s for a device at " + port + " ...\n";
}
inline std::string waiting_back(int seconds, const std::string &port)
{
    return "Waiting up to " + std::to_string(seconds) + " s for the device to come back at " + port + " ...\n";
}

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

// No flash identity found, or it could not be opened.
constexpr const char *replug =
    "Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!\n";
// After replug: the port asked for holds no device; these do ("none").
inline std::string no_device_at(const std::string &port, const std::string &attached)
{
    return "No device at port " + port + "; attached: " + attached + "\n";
}
// After replug: a device was found that the user may not open.
inline std::string no_permission(const std::string &port)
{
    return "No permission to open the device at " + port +
           ": run zimflash as root, or install its udev rule (60-zimflash.rules) and add the user to the plugdev group\n";
}
// --changed-only with an image whose flash part ends at end_addr, inside the bootloader.
inline std::string bootloader_never_kept(const char *end_addr)
{
    return std::string("--changed-only: the image ends at flash ") + end_addr +
           ", inside the bootloader (to 0x06FFF): the bootloader is written again, on every update\n";
}
// A device found in fallback identity whose sector 0 could not be erased.
constexpr const char *replug_fallback = "Please re-plug the device !!!!\n";
// libusb_init failed; a flash command with no connection open.
constexpr const char *ctx_err = "flash ctx err\n";
constexpr const char *no_connection = "Open flash device err\n";
// The same from the read and the erase command, in lower case.
constexpr const char *no_connection_lc = "open flash device err\n";

// ---- The update: erase, write, verify ----

// The progress lines: a step per sector or chunk, "\r" + what + " [N%]", and
// "\n" once the line is whole. A list of percents for an odd line:
inline std::string steps(const char *what, std::initializer_list<int> percents)
{
    std::string s;
    for (int p : percents)
        s += "\r" + std::string(what) + " [" + std::to_string(p) + "%]";
    return s;
}
inline std::string erase_at(int percent)
{
    return steps("erase", {percent});
}
inline std::string write_at(int percent)
{
    return steps("write addr", {percent});
}
inline std::string read_at(int percent)
{
    return steps("read addr", {percent});
}

// The lines around the progress: the first of the work on the flash, the
// one before the read-back, and the last of an update that verified.
constexpr const char *init = "init device ...\n";
constexpr const char *verify_step = "verify ...\n";
constexpr const char *success = "download successful!\n";

// The whole progress lines of the tests' two flash parts: 1000 bytes (one
// sector, four chunks, the last 232 bytes) and 4224 (0x1080: two sectors,
// 17 chunks, the last 128 bytes).
constexpr const char *write_1000 = "\rwrite addr [1%]\rwrite addr [26%]\rwrite addr [52%]\rwrite addr [77%]\n";
constexpr const char *read_1000 = "\rread addr [25%]\rread addr [51%]\rread addr [76%]\rread addr [100%]\n";
constexpr const char *write_4224 =
    "\rwrite addr [1%]\rwrite addr [7%]\rwrite addr [13%]\rwrite addr [19%]\rwrite addr [25%]"
    "\rwrite addr [31%]\rwrite addr [37%]\rwrite addr [43%]\rwrite addr [49%]\rwrite addr [55%]"
    "\rwrite addr [61%]\rwrite addr [67%]\rwrite addr [73%]\rwrite addr [79%]\rwrite addr [85%]"
    "\rwrite addr [91%]\rwrite addr [97%]\n";
constexpr const char *read_4224 =
    "\rread addr [6%]\rread addr [12%]\rread addr [18%]\rread addr [24%]\rread addr [30%]\rread addr [36%]"
    "\rread addr [42%]\rread addr [48%]\rread addr [54%]\rread addr [60%]\rread addr [66%]\rread addr [72%]"
    "\rread addr [78%]\rread addr [84%]\rread addr [90%]\rread addr [96%]\rread addr [100%]\n";

// The first `count` steps of a whole progress line: where a failure or a
// stop cut it short.
inline std::string first_steps(std::string_view line, int count)
{
    size_t end = 0;
    for (int i = 0; i <= count && end != std::string_view::npos; i++)
        end = line.find_first_of("\r\n", end + (i == 0 ? 0 : 1));
    return std::string(line.substr(0, end));
}

// A whole erase of one sector (a 1000-byte part; the sector-0 erase that a
// failed update ends with) and of two (a 4224-byte part).
constexpr const char *erase_one = "\rerase [100%]\n";
constexpr const char *erase_two = "\rerase [50%]\rerase [100%]\n";
// The sector-0 erase of a device found in fallback identity.
constexpr const char *fallback_erase = erase_one;

// A whole update of a 1000-byte flash part over a blank flash.
constexpr const char *update_1000 =
    "init device ...\n"
    "\rerase [100%]\n"
    "\rwrite addr [1%]\rwrite addr [26%]\rwrite addr [52%]\rwrite addr [77%]\n"
    "verify ...\n"
    "download successful!\n";

// A program command the device refused, a read it did not answer right,
// a read-back that differs.
constexpr const char *write_err = "write file error\n";
constexpr const char *read_err = "flash read err\n";
constexpr const char *verify_failed = "verify err, download faild\n";
// --skip-blank left a page to its sector's erase that did not read back
// 0xFF: the sector at addr ("0x08000") is done once more.
inline std::string sector_again(const char *addr)
{
    return std::string("erase of sector ") + addr + " left bytes in it: erasing and writing it whole again\n";
}
// The failed update could not erase sector 0 again.
constexpr const char *sector_0_not_erased =
    "sector 0 could not be erased: the bootloader in flash may be incomplete, do not start the device !!!\n";

// ---- --verify and --read: the verdicts ----

// --read of a device in boot identity: it holds no flash program to read with.
constexpr const char *read_needs_flash =
    "The device is in boot identity 05a9:0580: start it with an update or --verify first, then read !!!\n";

// `end` is the last flash address compared, as "0x003E7".
inline std::string verify_ok(const char *end)
{
    return std::string("verify successful, flash 0x00000-") + end + " holds the image\n";
}
// `at` the first address that differs, as "0x00000".
inline std::string verify_differs(const std::string &at, unsigned count, unsigned total)
{
    return "verify err, flash differs from the image at " + at + ": " + std::to_string(count) + " of " +
           std::to_string(total) + " bytes differ\n";
}
inline std::string read_ok(const std::string &path)
{
    return "read successful, flash 0x00000-0x31FFF saved to " + path + "\n";
}
inline std::string file_exists(const std::string &path)
{
    return "File " + path + " already exists, the read-out never overwrites a file !!!\n";
}
inline std::string no_room(const std::string &path, unsigned bytes, const char *why)
{
    return "File  " + path + " has no room for " + std::to_string(bytes) + " bytes, " + why + " !!!\n";
}

// ---- A stop by signal ----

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

// ---- The result record ----

// --result FILE that cannot take the record: refused before any USB.
inline std::string result_not_regular(const std::string &path)
{
    return "Result file " + path + " is not a regular file\n";
}
inline std::string result_foreign(const std::string &path)
{
    return "Result file " + path + " is owned by another user\n";
}
inline std::string result_is_image(const std::string &path)
{
    return "Result file " + path + " is the image\n";
}
// --progress-fd naming one of the run's own files: "image", "record file", "metrics file".
inline std::string progress_fd_is(int fd, const std::string &what)
{
    return "--progress-fd " + std::to_string(fd) + " is the " + what + "\n";
}
inline std::string result_many_links(const std::string &path)
{
    return "Result file " + path + " has more than one link\n";
}
inline std::string result_cannot_append(const std::string &path, const std::string &why)
{
    return "Result file " + path + " cannot be appended to: " + why + "\n";
}

// The record that could not be written at the run's end, and what the run
// left in the device ("the device holds the image", "the device is left
// incomplete", "the device is unchanged").
inline std::string record_not_written(const std::string &path, const std::string &why, const std::string &device)
{
    return "Record not written to " + path + ": " + why + "; " + device + "\n";
}

// A line as the record's verdict holds it: without its newline.
inline std::string bare(std::string_view line)
{
    return std::string(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
}

// ---- The station (--all, --watch) ----

// In plain lines: "PORT[ LABEL] TEXT" per event.
namespace station {
// --ports with an entry that is no port (shown escaped), and with 1-2 twice.
inline std::string ports_bad(const std::string &entry)
{
    return "Bad port \"" + entry + "\" in --ports: give each as BUS-PORT[.PORT]..., as zimflash --list shows it\n";
}
constexpr const char *ports_twice = "Port 1-2 is named twice in --ports\n";

// What follows "--labels FILE" when a line of FILE is wrong.
constexpr const char *labels_not_port_label =
    " line 2 is not PORT LABEL (a port as zimflash --list shows it, then one word)\n";
constexpr const char *labels_twice = " line 3: port 1-2 is labelled twice\n";
constexpr const char *label_too_long = " line 1: the label is longer than 128 bytes\n";
constexpr const char *labels_nul = " line 2 holds a NUL byte\n";

// What follows "--log-dir DIR" when DIR cannot take the logs.
inline std::string log_dir_refused(const std::string &dir)
{
    return "--log-dir " + dir + " is not a writable directory\n";
}
constexpr const char *usage_tail = usage;

// --all or --watch beside an option of a single run, or each other.
using texts::cannot_go_with;
inline std::string cannot_read_labels(const std::string &path, const std::string &why)
{
    return "Cannot read --labels " + path + ": " + why + "\n";
}
// A station's option given to a single run.
inline std::string needs_station(const std::string &option)
{
    return "Give --all or --watch with " + option + usage;
}
// --metrics FILE that cannot be written: before any USB, or once while it fails.
inline std::string cannot_write_metrics(const std::string &path, const std::string &why)
{
    return "Cannot write --metrics " + path + ": " + why + "\n";
}
// The image file replaced after the station checked it, once a run refused it.
inline std::string image_changed(const std::string &path)
{
    return "File " + path +
           " changed after the station checked it: every run refuses it; restart the station to write the new one\n";
}
// Plain lines dropped while standard output took none.
inline std::string lines_lost(size_t n)
{
    return std::to_string(n) + " lines lost: standard output was not read\n";
}
}  // namespace station

}  // namespace texts
