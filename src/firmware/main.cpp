// zimflash: writes a merged firmware image into the device's serial flash,
// walking the device from boot identity to flash identity on the way.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/boot_download.h"
#include "device/flash_cmd.h"
#include "device/pause.h"
#include "device/usb_connection.h"
#include "firmware/identities.h"
#include "firmware/image.h"
#include "firmware/options.h"
#include "firmware/readout.h"
#include "firmware/update.h"

#ifndef ZIMFLASH_VERSION
#define ZIMFLASH_VERSION "unknown"
#endif

// After the start request the device drops off the bus and enumerates again
// in a flash identity; this is how long it is given.
constexpr uint32_t reenumerate_wait_ms = 1000;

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

constexpr const char *replug_text =
    "Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!";

// --verify: the update's way to a flash identity, boot download included, with
// the image checked before the first transfer. Nothing is erased on the way:
// a device in fallback identity keeps its sector 0.
static int verify_mode(const char *image_path)
{
    if (check_image_path(image_path) < 0)
        return -1;
    int64_t loaded = load_verify_image(image_path);
    if (loaded < 0)
        return -1;
    if (flash_open(VENDOR_ID, BOOT_PID) == 0) {
        boot_write_file(image_path);
        flash_close();
        pause_ms(reenumerate_wait_ms);
    }
    if (flash_open(VENDOR_ID, FLASH_PID) < 0 && flash_open(VENDOR_ID, FALLBACK_PID) < 0) {
        puts(replug_text);
        return -1;
    }
    int ret = verify_flash_image(snd_buf, static_cast<uint32_t>(loaded));
    flash_close();
    return ret;
}

// --read: a device in a flash identity only. One in boot identity holds no
// program that reads flash until a boot download starts one, and a read-out
// has no image to take it from.
static int open_for_read()
{
    if (flash_open(VENDOR_ID, FLASH_PID) == 0 || flash_open(VENDOR_ID, FALLBACK_PID) == 0)
        return 0;
    if (flash_open(VENDOR_ID, BOOT_PID) == 0) {
        flash_close();
        puts("The device is in boot identity 05a9:0580: start it with an update or --verify first, then read !!!");
        return -1;
    }
    puts(replug_text);
    return -1;
}

static int read_mode(const char *path)
{
    read_out out;
    if (read_out_begin(&out, path) < 0)
        return -1;
    if (open_for_read() < 0) {
        read_out_abandon(&out);
        return -1;
    }
    int ret = read_out_flash(&out);
    flash_close();
    return ret;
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
    if (opt.mode == run_mode::verify)
        return verify_mode(opt.image);
    if (opt.mode == run_mode::read_out)
        return read_mode(opt.read_path);
    const char *firmware_merge = opt.image;
    if (check_image_path(firmware_merge) < 0)
        return -1;
    if (flash_open(VENDOR_ID, BOOT_PID) == 0) {
        boot_write_file(firmware_merge);
        flash_close();
        pause_ms(reenumerate_wait_ms);
    }
    int ret = flash_open(VENDOR_ID, FLASH_PID);
    if (ret < 0) {
        if (flash_open(VENDOR_ID, FALLBACK_PID) < 0) {
            puts("Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!");
            return -1;
        }
        if (erase_sector(0, 1) < 0) {
            flash_close();
            puts("Please re-plug the device !!!!");
            return -1;
        }
    }
    // A failed or unverified update must not read as success to a script.
    ret = firm_write_file(firmware_merge);
    flash_close();
    return ret < 0 ? -1 : 0;
}
