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
#include "device/usb_connection.h"
#include "firmware/device_choice.h"
#include "firmware/identities.h"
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
    if (flash_open_at(VENDOR_ID, BOOT_PID, at) == 0) {
        if (take_device(BOOT_PID, at == nullptr) < 0)
            return -1;
        boot_write_file(firmware_merge);
        booted = flash_port;
        flash_close();
        pause_ms(reenumerate_wait_ms);
        // The device that took the boot program comes back at its port, and
        // only there: another device's flash is never the one updated.
        if (booted.levels != 0)
            at = &booted;
        if (opt.wait_s != 0)
            wait_for_return(at, opt.wait_s);
    }
    bool tell = at == nullptr;
    int ret = flash_open_at(VENDOR_ID, FLASH_PID, at);
    if (ret < 0) {
        if (flash_open_at(VENDOR_ID, FALLBACK_PID, at) < 0) {
            puts("Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!");
            return -1;
        }
        if (take_device(FALLBACK_PID, tell) < 0)
            return -1;
        if (erase_sector(0, 1) < 0) {
            flash_close();
            puts("Please re-plug the device !!!!");
            return -1;
        }
    } else if (take_device(FLASH_PID, tell) < 0) {
        return -1;
    }
    // A failed or unverified update must not read as success to a script.
    ret = firm_write_file(firmware_merge);
    flash_close();
    return ret < 0 ? -1 : 0;
}
