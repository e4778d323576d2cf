// zimflash: writes a merged firmware image into the device's serial flash,
// walking the device from boot identity to flash identity on the way.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "device/flash_cmd.h"
#include "device/stop.h"
#include "device/usb_connection.h"
#include "firmware/device_choice.h"
#include "firmware/identities.h"
#include "firmware/image.h"
#include "firmware/options.h"
#include "firmware/readout.h"
#include "firmware/update.h"
#include "firmware/walk.h"
#include "station/supervisor.h"

#ifndef ZIMFLASH_VERSION
#define ZIMFLASH_VERSION "unknown"
#endif

constexpr const char *usage_text =
    "Usage: zimflash <image.bin>\n"
    "       zimflash [--port PORT] [--wait SECONDS] [--] <image.bin>\n"
    "       zimflash [--port PORT] [--wait SECONDS] --verify <image.bin>\n"
    "       zimflash [--port PORT] [--wait SECONDS] --read <file>\n"
    "       zimflash --list\n"
    "       zimflash --all|--watch [--ports LIST] [--labels FILE] [--log-dir DIR] [--result FILE] <image.bin>\n"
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
    "  --all           update every device attached, all at once, one run per port\n"
    "  --watch         update each device as it is plugged in, once, until stopped\n"
    "  --ports LIST    with --all or --watch: only these ports, comma-separated\n"
    "  --labels FILE   with --all or --watch: lines of PORT LABEL, shown and given to each run\n"
    "  --log-dir DIR   with --all or --watch: each run's output in DIR/PORT.log\n"
    "  --label TEXT    a word for the run's record (at most 128 bytes)\n"
    "  --result FILE   the file the run's record goes to\n"
    "  --              end of options: the next word is the image\n"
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

// A failure that a stop by signal caused ends the tool by that signal, after
// the line that tells the operator what the flash now needs. Sector 0 is
// written last and checked with the whole bootloader, so a device cut off
// anywhere is mended by the next full run.
static int finish(int ret)
{
    int sig = stop_signal();
    if (ret < 0 && sig != 0) {
        puts("update interrupted, the flash is incomplete: run \"sudo ./zimflash  binfile\" again !!!");
        fflush(stdout);
        die_by_signal(sig);
    }
    return ret < 0 ? -1 : 0;
}

// The identity walk, then the update on whichever flash identity it found.
// The fallback identity loses sector 0 first, so the image is checked before
// that erase and not after it.
static int update_mode(const options &opt)
{
    const char *firmware_merge = opt.image;
    if (check_image_path(firmware_merge) < 0)
        return -1;
    int64_t loaded = -1;
    uint16_t pid;
    if (walk_to_flash(opt, firmware_merge, &loaded, &pid) < 0)
        return finish(-1);
    if (pid == FALLBACK_PID && load_checked_image(firmware_merge) < 0) {
        flash_close();
        return finish(-1);
    }
    if (pid == FALLBACK_PID && erase_sector(0, 1) < 0) {
        flash_close();
        puts("Please re-plug the device !!!!");
        return finish(-1);
    }
    // A failed or unverified update must not read as success to a script.
    int ret = firm_write_file(firmware_merge);
    flash_close();
    return finish(ret);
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
        puts("zimflash " ZIMFLASH_VERSION);
        return 0;
    }
    if (opt.mode == run_mode::list)
        return list_devices();
    if (opt.mode == run_mode::verify)
        return run_verify(opt);
    if (opt.mode == run_mode::read_out)
        return run_read(opt);
    if (opt.mode == run_mode::all)
        return all_mode(opt);
    if (opt.mode == run_mode::watch)
        return watch_mode(opt);
    return update_mode(opt);
}
