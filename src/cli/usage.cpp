// The usage text: the modes' synopses once, and the two ways it is shown.
#include "cli/usage.h"

#include "ledger/say.h"

namespace {

// The single run's options, then what it runs on: an update, a verify, a read-out.
constexpr const char *run_options = "[--port PORT] [--wait SECONDS] [RECORD]";
constexpr const char *run_targets[] = {"[--sha256 HEX] [--] <image.bin>", "[--sha256 HEX] --verify <image.bin>",
                                        "--read <file>"};
constexpr const char *list_synopsis = "--list";
constexpr const char *station_synopsis =
    "--all|--watch [--ports LIST] [--labels FILE] [--log-dir DIR] [--result FILE] [--station NAME] [--sha256 HEX]"
    " [--metrics FILE] <image.bin>";
constexpr const char *record_synopsis = "RECORD: --result FILE [--label TEXT] [--unit TEXT] [--station NAME]";

constexpr const char *help_body =
    "Writes a merged firmware image into the serial flash of the USB device 05a9:f581\n"
    "(or 05a9:f580), sending the boot program first to a device found as 05a9:0580,\n"
    "then reads the flash back and checks it. Exit status 0 only when it verified.\n"
    "\n"
    "  --list          print PORT 05a9:PID IDENTITY for each device attached; opens none\n"
    "  --port PORT     update only the device at PORT, as --list prints it (BUS-PORT[.PORT]...)\n"
    "  --wait SECONDS  wait up to SECONDS (1-3600) for the device to appear, and again\n"
    "                  for it to come back after the boot download\n"
    "  --changed-only  an update (or --all, --watch) reads the flash first and leaves\n"
    "                  each 4 KiB sector that already holds the image's bytes\n"
    "  --skip-blank    an update (or --all, --watch) does not program the 256-byte\n"
    "                  pages all 0xFF in the image: their sector's erase leaves them so\n"
    "  --verify IMAGE  read the flash the image would fill and compare it byte for byte;\n"
    "                  exit status 0 only when all of it matches\n"
    "  --read FILE     save flash 0x00000-0x31FFF into FILE, which must not exist\n"
    "  --sha256 HEX    write or verify the image only if its SHA-256 is HEX (64 hex digits,\n"
    "                  either case); checked before any USB\n"
    "  --result FILE   at the end of the run append one JSON line to FILE: mode, port,\n"
    "                  image, phase times, result, the state the device was left in\n"
    "                  (untouched, holds_image, incomplete, unknown), verdict, exit\n"
    "  --label TEXT    words for the record, such as a slot and a serial, each at most\n"
    "  --unit TEXT     128 bytes; recorded, never interpreted\n"
    "  --station NAME  the record's name for this host, at most 128 bytes and no control\n"
    "                  characters (else the host name)\n"
    "  --all           update every device attached, all at once, one run per port\n"
    "  --watch         update each device as it is plugged in, once, until stopped\n"
    "  --ports LIST    with --all or --watch: only these ports, comma-separated\n"
    "  --labels FILE   with --all or --watch: lines of PORT LABEL, shown and given to each run\n"
    "  --log-dir DIR   with --all or --watch: each run's output in DIR/PORT.log\n"
    "                  (--result with --all or --watch: every run appends its record)\n"
    "  --metrics FILE  with --all or --watch: the station's counts as Prometheus text,\n"
    "                  replaced whole at most once a second (node_exporter's textfile)\n"
    "  --              end of options: the next word is the image\n"
    "Options go before the image: a word after it that starts with - is refused.\n"
    "One process updates one device: a second one for the same port refuses.\n"
    "A station ends with \"N updated, M failed\": status 0 only when all were updated.\n"
    "--verify and --read never erase or program: they leave the flash as it is.\n"
    "--help and --version are taken only as the sole argument; see zimflash(1).\n";

}  // namespace

void print_help()
{
    say_format("Usage: zimflash <image.bin>\n");
    for (const char *target : run_targets)
        say_format("       zimflash %s %s\n", run_options, target);
    say_format("       zimflash %s\n       zimflash %s\n  %s\n", list_synopsis, station_synopsis, record_synopsis);
    say_format("%s", help_body);
}

void print_usage_line()
{
    say_format("usage: zimflash %s [%s | %s | %s], zimflash %s, or zimflash %s (%s)\n", run_options, run_targets[0],
               run_targets[1], run_targets[2], station_synopsis, list_synopsis, record_synopsis);
}
