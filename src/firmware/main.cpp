// zimflash: writes a merged firmware image into the device's serial flash,
// walking the device from boot identity to flash identity on the way.
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "device/boot_download.h"
#include "device/flash_cmd.h"
#include "device/pause.h"
#include "device/usb_connection.h"
#include "firmware/update.h"

constexpr uint16_t VENDOR_ID = 0x05A9;
constexpr uint16_t BOOT_PID = 0x0580;      // takes the boot program into memory
constexpr uint16_t FLASH_PID = 0xF581;     // takes flash commands
constexpr uint16_t FALLBACK_PID = 0xF580;  // takes flash commands; sector 0 is erased first

// After the start request the device drops off the bus and enumerates again
// in a flash identity; this is how long it is given.
constexpr uint32_t reenumerate_wait_ms = 1000;

int main(int argc, char **argv)
{
    if (argc <= 1) {
        puts("Please use \"sudo ./zimflash  binfile\" to burn bin file !!!");
        return -1;
    }
    const char *firmware_merge = argv[1];
    if (access(firmware_merge, F_OK) != 0) {
        printf("File %s does not exist\n", firmware_merge);
        return -1;
    }
    if (access(firmware_merge, R_OK) != 0) {
        printf("File %s is not readable\n", firmware_merge);
        return -1;
    }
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
