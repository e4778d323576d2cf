// Opening and closing the device connection; every other device operation uses
// the handle opened here and refuses to run without it.
#include "device/usb_connection.h"

#include <cstdio>
#include <libusb.h>

libusb_context *flash_ctx = nullptr;
libusb_device_handle *flash_usb_devh = nullptr;

int flash_open(uint16_t vendor_id, uint16_t product_id)
{
    flash_ctx = nullptr;
    if (libusb_init(&flash_ctx) < 0 || flash_ctx == nullptr) {
        flash_ctx = nullptr;
        puts("flash ctx err");
        return -1;
    }
    // Only the library's first match is tried: with two devices of one id, the
    // operator re-plugs rather than the tool guessing which one to program.
    flash_usb_devh = libusb_open_device_with_vid_pid(flash_ctx, vendor_id, product_id);
    if (flash_usb_devh == nullptr) {
        // A context without a handle is never used; end it now rather than
        // leave its event thread running until the next open.
        libusb_exit(flash_ctx);
        flash_ctx = nullptr;
        return -1;
    }
    return 0;
}

int flash_close()
{
    if (flash_usb_devh != nullptr)
        libusb_close(flash_usb_devh);
    if (flash_ctx != nullptr)
        libusb_exit(flash_ctx);
    flash_usb_devh = nullptr;
    flash_ctx = nullptr;
    return 0;
}
