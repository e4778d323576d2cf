// The tool's own lines as every tier expects them on standard output, to the
// letter: its typos and double blanks are what operators' scripts match.
#pragma once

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

constexpr const char *interrupted =
    "update interrupted, the flash is incomplete: run \"sudo ./zimflash  binfile\" again !!!\n";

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
constexpr const char *usage_tail =
    "; usage: zimflash [--port PORT] [--wait SECONDS] [--verify <image.bin> | --read <file> | [--] <image.bin>],"
    " or zimflash --list\n";
}  // namespace station

}  // namespace texts
