// The usage text: the modes' synopses once, and the two ways it is shown.
#include "cli/usage.h"

#include "ledger/say.h"

namespace {

// The single run's options, then what it runs on: an update, a verify, a read-out.
constexpr const char *run_options = "[--port PORT] [--wait SECONDS] [RECORD]";
constexpr const char *run_targets[] = {"[--sha256 HEX] [KEYS] [--changed-only] [--skip-blank] [--] <image.bin>",
                                       "[--sha256 HEX] [KEYS] --verify <image.bin>", "--read <file>"};
// Kept out of run_targets because the loop would put run_options before it, and a listing that
// opens no device has no port to choose or wait for.
constexpr const char *list_synopsis = "--list";
// Needs no device, so it takes neither a port nor a wait, only the keys to check a signature with.
constexpr const char *inspect_synopsis = "[KEYS] [--json] --inspect <image.bin>";
// The one synopsis that spans lines. Its continuation lines start with 16 spaces, the width of the
// seven-column margin plus "zimflash ", so they line up under the first option; a change to that
// prefix in print_help must be made here too. --result and --station are spelled out because
// RECORD would also offer --label, --unit and --progress-fd.
constexpr const char *station_synopsis =
    "--all|--watch [--ports LIST] [--labels FILE] [--log-dir DIR] [--wait SECONDS] [--result FILE]\n"
    "                [--station NAME] [--sha256 HEX] [KEYS] [--changed-only] [--skip-blank]\n"
    "                [--metrics FILE] <image.bin>";
// Starts with a plain word, not an option, and takes one or more files. KEY here has nothing to do
// with the KEYS of the other synopses.
constexpr const char *report_synopsis = "report [--by KEY[,KEY]...] [--since YYYY-MM-DD] [--json] FILE...";
// Spells out the [RECORD] of run_options, so it is printed without "zimflash" before it.
constexpr const char *record_synopsis =
    "RECORD: --result FILE [--label TEXT] [--unit TEXT] [--station NAME] [--progress-fd FD]";
// Spells out the [KEYS] that the update, verify, inspect and station synopses share. The limit on
// repeated --pubkey is told in help_body.
constexpr const char *keys_synopsis = "KEYS: --pubkey FILE [--pubkey FILE]... [--signature FILE]";

// In the groups and the order of the man page's OPTIONS.
constexpr const char *help_body =
    "Writes a merged firmware image into the serial flash of the USB device 05a9:f581\n"
    "(or 05a9:f580), sending the boot program first to a device found as 05a9:0580,\n"
    "then reads the flash back and checks it. Exit status 0 only when it verified.\n"
    "\n"
    "Updating a device:\n"
    "  --port PORT     update only the device at PORT, as --list prints it (BUS-PORT[.PORT]...)\n"
    "  --wait SECONDS  wait up to SECONDS (1-3600) for the device to appear, and again\n"
    "                  for it to come back after the boot download\n"
    "  --sha256 HEX    write or verify the image only if its SHA-256 is HEX (64 hex digits,\n"
    "                  either case); checked before any USB\n"
    "  --pubkey FILE   write, verify or take to a station only an image signed by this\n"
    "                  minisign key (ED or Ed); up to 4 keys, each one trusted; checked\n"
    "                  before any USB\n"
    "  --signature FILE  the image's minisign signature (else IMAGE.minisig beside it)\n"
    "  --changed-only  read the flash first and leave each 4 KiB sector that already\n"
    "                  holds the image's bytes\n"
    "  --skip-blank    do not program the 256-byte pages all 0xFF in the image: their\n"
    "                  sector's erase leaves them so\n"
    "Looking only:\n"
    "  --list          print PORT 05a9:PID IDENTITY for each device attached; opens none\n"
    "  --verify IMAGE  read the flash the image would fill and compare it byte for byte;\n"
    "                  exit status 0 only when all of it matches\n"
    "  --read FILE     save flash 0x00000-0x31FFF into FILE, which must not exist\n"
    "  --inspect IMAGE  tell what the image holds, whether an update would take it and\n"
    "                  why not, with --pubkey its signature too; no device, no root;\n"
    "                  exit status 0 only when an update would take it\n"
    "  --json          with --inspect: the same facts as one JSON object\n"
    "Records and events:\n"
    "  --result FILE   at the end of the run append one JSON line to FILE: mode, port,\n"
    "                  image, phase times, result, the state the device was left in\n"
    "                  (untouched, holds_image, incomplete, unknown), verdict, exit\n"
    "  --label TEXT    words for the record, such as a slot and a serial, each at most\n"
    "  --unit TEXT     128 bytes; recorded, never interpreted\n"
    "  --station NAME  the record's name for this host, at most 128 bytes and no control\n"
    "                  characters (else the host name)\n"
    "  --progress-fd FD  the run's progress as JSON lines on descriptor FD\n"
    "A station:\n"
    "  --all           update every device attached, all at once, one run per port\n"
    "  --watch         update each device as it is plugged in, once, until stopped\n"
    "  --ports LIST    only these ports, comma-separated\n"
    "  --labels FILE   lines of PORT LABEL, shown and given to each run\n"
    "  --log-dir DIR   each run's output in DIR/PORT.log\n"
    "  --metrics FILE  the station's counts as Prometheus text, replaced whole at most\n"
    "                  once a second (node_exporter's textfile)\n"
    "                  (--wait, --result, --sha256, --changed-only, --skip-blank: each run's)\n"
    "Help:\n"
    "  --help, -h      this text\n"
    "  --version       the version\n"
    "  --              end of options: the next word is the image\n"
    "\n"
    "Options go before the image: a word after it that starts with - is refused.\n"
    "One process updates one device: a second one for the same port refuses.\n"
    "A station ends with \"N updated, M failed\": status 0 only when all were updated.\n"
    "--verify and --read never erase or program: they leave the flash as it is.\n"
    "--help and --version are taken only as the sole argument; see zimflash(1).\n";

}  // namespace

// Prints from the general to the particular: the bare command, the single run's forms, the other
// modes, the two abbreviations, then the text on each option.
void print_help()
{
    // "Usage: " is seven columns wide, as is the blank margin of the lines below, so every
    // "zimflash" starts in the same column.
    say_format("Usage: zimflash <image.bin>\n");
    for (const char *target : run_targets)
        say_format("       zimflash %s %s\n", run_options, target);
    // The six arguments must keep the order of the six conversions: all are strings, so a swap
    // would compile and print under the wrong heading. The last two are definitions, not commands,
    // and get a two-space indent.
    say_format("       zimflash %s\n       zimflash %s\n       zimflash %s\n       zimflash %s\n  %s\n  %s\n",
               list_synopsis, station_synopsis, inspect_synopsis, report_synopsis, record_synopsis, keys_synopsis);
    // Passed as an argument, not as the format, so a percent sign in the text would print as it
    // stands. The text ends with its own newline.
    say_format("%s", help_body);
}

// Says nothing of what was wrong: that line is the caller's to print.
void print_try_help()
{
    // Names the whole command, since --help is taken only as the sole argument.
    say_line("Try 'zimflash --help'.");
}
