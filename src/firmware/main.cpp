// zimflash: writes a merged firmware image into the device's serial flash,
// walking the device from boot identity to flash identity on the way.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/boot_download.h"
#include "device/flash_cmd.h"
#include "device/pause.h"
#include "device/port_lock.h"
#include "device/stop.h"
#include "device/usb_connection.h"
#include "firmware/device_choice.h"
#include "firmware/identities.h"
#include "firmware/image.h"
#include "firmware/options.h"
#include "firmware/update.h"

#ifndef ZIMFLASH_VERSION
#define ZIMFLASH_VERSION "unknown"
#endif

// After the start request the device drops off the bus and enumerates again
// in a flash identity; this is how long it is given.
constexpr uint32_t reenumerate_wait_ms = 1000;

constexpr uint16_t all_pids[] = {BOOT_PID, FLASH_PID, FALLBACK_PID};

constexpr const char *usage_text =
    "Usage: zimflash <image.bin>\n"
    "       zimflash [--port PORT] [--wait SECONDS] [--] <image.bin>\n"
    "       zimflash --list\n"
    "Writes a merged firmware image into the serial flash of the USB device 05a9:f581\n"
    "(or 05a9:f580), sending the boot program first to a device found as 05a9:0580,\n"
    "then reads the flash back and checks it. Exit status 0 only when it verified.\n"
    "\n"
    "  --list          print PORT 05a9:PID IDENTITY for each device attached; opens none\n"
    "  --port PORT     update only the device at PORT, as --list prints it (BUS-PORT[.PORT]...)\n"
    "  --wait SECONDS  wait up to SECONDS (1-3600) for the device to appear, and again\n"
    "                  for it to come back after the boot download\n"
    "  --              end of options: the next word is the image\n"
    "One process updates one device: a second one for the same port refuses.\n"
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

// A directory cannot be read as an image, a FIFO would block the first read
// until someone writes, and /dev/zero never ends: only a regular file is an image.
static bool is_regular_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

static int check_image_path(const char *firmware_merge)
{
    if (access(firmware_merge, F_OK) != 0) {
        printf("File %s does not exist\n", firmware_merge);
        return -1;
    }
    if (access(firmware_merge, R_OK) != 0) {
        printf("File %s is not readable\n", firmware_merge);
        return -1;
    }
    if (!is_regular_file(firmware_merge)) {
        printf("File %s is not a regular file\n", firmware_merge);
        return -1;
    }
    return 0;
}

// A device in boot identity takes the boot program only from an image whose
// trailer checked: code that fails its checksum is never started. The device
// that took it comes back at its port, and is looked for only there from then
// on (*at): another device's flash is never the one updated. 0: go on.
static int boot_identity(const char *firmware_merge, uint32_t wait_s, const usb_port **at, usb_port *booted)
{
    if (flash_open_at(VENDOR_ID, BOOT_PID, *at) != 0)
        return 0;
    if (take_device(BOOT_PID, *at == nullptr) < 0)
        return -1;
    stop_on_signals();
    int64_t loaded = load_checked_image(firmware_merge);
    int ret = loaded < 0 ? -1 : boot_write_image(snd_buf, static_cast<uint32_t>(loaded));
    *booted = flash_port;
    flash_close();
    if (ret < 0)
        return -1;
    pause_ms(reenumerate_wait_ms);
    // A library without sysfs knows no port to follow (no levels).
    if (booted->levels != 0)
        *at = booted;
    if (wait_s != 0 && stop_signal() == 0)
        wait_for_return(*at, wait_s);
    return stop_signal() != 0 ? -1 : 0;
}

// Opens the device in a flash identity, at *at or anywhere when null. The
// fallback identity loses sector 0 first, so the image is checked before that
// erase and not after it.
static int flash_identity(const char *firmware_merge, const usb_port *at)
{
    bool tell = at == nullptr;
    if (flash_open_at(VENDOR_ID, FLASH_PID, at) == 0) {
        if (take_device(FLASH_PID, tell) < 0)
            return -1;
        stop_on_signals();
        return 0;
    }
    if (flash_open_at(VENDOR_ID, FALLBACK_PID, at) < 0) {
        puts("Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!");
        return -1;
    }
    if (take_device(FALLBACK_PID, tell) < 0)
        return -1;
    stop_on_signals();
    if (load_checked_image(firmware_merge) < 0) {
        flash_close();
        return -1;
    }
    if (erase_sector(0, 1) < 0) {
        flash_close();
        puts("Please re-plug the device !!!!");
        return -1;
    }
    return 0;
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
    const char *firmware_merge = opt.image;
    if (check_image_path(firmware_merge) < 0)
        return -1;
    // A chosen port is held before the first look, so that a second run for
    // it says it is busy even while the device is off the bus.
    const usb_port *at = opt.has_port ? &opt.port : nullptr;
    if (at != nullptr && hold_port(*at) < 0)
        return -1;
    if (opt.wait_s != 0)
        wait_for_device(all_pids, std::size(all_pids), at, opt.wait_s);
    usb_port booted;
    if (boot_identity(firmware_merge, opt.wait_s, &at, &booted) < 0 || flash_identity(firmware_merge, at) < 0)
        return finish(-1);
    // A failed or unverified update must not read as success to a script.
    int ret = firm_write_file(firmware_merge);
    flash_close();
    return finish(ret);
}
