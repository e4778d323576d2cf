// zimflash: writes a merged firmware image into the device's serial flash,
// walking the device from boot identity to flash identity on the way. Here:
// the usage, the command line, and the mode it asks for.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "cli/list_mode.h"
#include "cli/options.h"
#include "cli/progress_out.h"
#include "cli/read_mode.h"
#include "cli/result_record.h"
#include "cli/run_end.h"
#include "cli/station_mode.h"
#include "cli/tool_version.h"
#include "cli/update_mode.h"
#include "cli/verify_mode.h"

constexpr const char *usage_text =
    "Usage: zimflash <image.bin>\n"
    "       zimflash [--port PORT] [--wait SECONDS] [--sha256 HEX] [RECORD] [--] <image.bin>\n"
    "       zimflash [--port PORT] [--wait SECONDS] [--sha256 HEX] [RECORD] --verify <image.bin>\n"
    "       zimflash [--port PORT] [--wait SECONDS] [RECORD] --read <file>\n"
    "       zimflash --list\n"
    "       zimflash --all|--watch [--ports LIST] [--labels FILE] [--log-dir DIR] [--result FILE]\n"
    "                [--station NAME] [--sha256 HEX] <image.bin>\n"
    "  RECORD: --result FILE [--label TEXT] [--unit TEXT] [--station NAME]\n"
    "Writes a merged firmware image into the serial flash of the USB device 05a9:f581\n"
    "(or 05a9:f580), sending the boot program first to a device found as 05a9:0580,\n"
    "then reads the flash back and checks it. Exit status 0 only when it verified.\n"
    "\n"
    "  --list          print PORT 05a9:PID IDENTITY for each device attached; opens none\n"
    "  --port PORT     update only the device at PORT, as --list prints it (BUS-PORT[.PORT]...)\n"
    "  --wait SECONDS  wait up to SECONDS (1-3600) for the device to appear, and again\n"
    "                  for it to come back after the boot download\n"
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
    "  --              end of options: the next word is the image\n"
    "Options go before the image: a word after it that starts with - is refused.\n"
    "One process updates one device: a second one for the same port refuses.\n"
    "A station ends with \"N updated, M failed\": status 0 only when all were updated.\n"
    "--verify and --read never erase or program: they leave the flash as it is.\n"
    "--help and --version are taken only as the sole argument; see zimflash(1).\n";

// A descriptor 0, 1 or 2 left closed by the caller would be taken by the next
// open: the image, or the device node, would then receive the tool's output.
static void hold_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd > STDERR_FILENO)
            close(null_fd);
    }
}

int main(int argc, char **argv)
{
    hold_standard_descriptors();
    // Output that cannot be written (a closed pipe) must not stop an update half way.
    signal(SIGPIPE, SIG_IGN);
    options opt;
    if (parse_options(argc, argv, &opt) < 0)
        return -1;
    if (opt.mode == run_mode::help) {
        fputs(usage_text, stdout);
        return 0;
    }
    if (opt.mode == run_mode::version) {
        puts(tool_version_text);
        return 0;
    }
    if (opt.mode == run_mode::list)
        return list_mode(opt);
    // A station's runs each append their own record; the station writes none,
    // but a FILE that cannot take them is refused before any run starts.
    if ((opt.mode == run_mode::all || opt.mode == run_mode::watch) && result_file_check(opt) < 0)
        return -1;
    if (opt.mode == run_mode::all)
        return all_mode(opt);
    if (opt.mode == run_mode::watch)
        return watch_mode(opt);
    if (progress_begin(opt) < 0)
        return -1;
    // A FILE refused still ends the events with their result.
    if (result_record_begin(opt) < 0)
        return end_run(-1, nullptr);
    if (opt.mode == run_mode::verify)
        return verify_mode(opt);
    if (opt.mode == run_mode::read_out)
        return read_mode(opt);
    return update_mode(opt);
}
