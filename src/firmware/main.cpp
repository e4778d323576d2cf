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
#include "device/stop.h"
#include "device/usb_connection.h"
#include "firmware/image.h"
#include "firmware/update.h"

#ifndef ZIMFLASH_VERSION
#define ZIMFLASH_VERSION "unknown"
#endif

constexpr uint16_t VENDOR_ID = 0x05A9;
constexpr uint16_t BOOT_PID = 0x0580;      // takes the boot program into memory
constexpr uint16_t FLASH_PID = 0xF581;     // takes flash commands
constexpr uint16_t FALLBACK_PID = 0xF580;  // takes flash commands; sector 0 is erased first

// After the start request the device drops off the bus and enumerates again
// in a flash identity; this is how long it is given.
constexpr uint32_t reenumerate_wait_ms = 1000;

constexpr const char *usage_text =
    "Usage: zimflash <image.bin>\n"
    "Writes a merged firmware image into the serial flash of the USB device 05a9:f581\n"
    "(or 05a9:f580), sending the boot program first to a device found as 05a9:0580,\n"
    "then reads the flash back and checks it. Exit status 0 only when it verified.\n"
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

// --help and --version, as the only argument; returns -1 for any other command line.
static int print_info(int argc, char **argv)
{
    if (argc != 2)
        return -1;
    if (strcmp(argv[1], "--help") == 0) {
        fputs(usage_text, stdout);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        puts("zimflash " ZIMFLASH_VERSION);
        return 0;
    }
    return -1;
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
// trailer checked: code that fails its checksum is never started. 0: go on.
static int boot_identity(const char *firmware_merge)
{
    if (flash_open(VENDOR_ID, BOOT_PID) != 0)
        return 0;
    stop_on_signals();
    int64_t loaded = load_checked_image(firmware_merge);
    int ret = loaded < 0 ? -1 : boot_write_image(snd_buf, static_cast<uint32_t>(loaded));
    flash_close();
    if (ret < 0)
        return -1;
    pause_ms(reenumerate_wait_ms);
    return stop_signal() != 0 ? -1 : 0;
}

// Opens the device in a flash identity. The fallback identity loses sector 0
// first, so the image is checked before that erase and not after it.
static int flash_identity(const char *firmware_merge)
{
    if (flash_open(VENDOR_ID, FLASH_PID) == 0) {
        stop_on_signals();
        return 0;
    }
    if (flash_open(VENDOR_ID, FALLBACK_PID) < 0) {
        puts("Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!");
        return -1;
    }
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
    if (print_info(argc, argv) == 0)
        return 0;
    if (argc <= 1) {
        puts("Please use \"sudo ./zimflash  binfile\" to burn bin file !!!");
        return -1;
    }
    const char *firmware_merge = argv[1];
    if (check_image_path(firmware_merge) < 0)
        return -1;
    if (boot_identity(firmware_merge) < 0 || flash_identity(firmware_merge) < 0)
        return finish(-1);
    // A failed or unverified update must not read as success to a script.
    int ret = firm_write_file(firmware_merge);
    flash_close();
    return finish(ret);
}
