// Sends the boot program from the front of a merged image to a device in boot
// identity, 500 bytes per vendor request, then the start request.
#include "device/boot_download.h"

#include <libusb.h>

#include "device/image_layout.h"
#include "device/request_type.h"
#include "device/stop.h"
#include "device/usb_connection.h"

namespace {

constexpr uint8_t request_type_vendor_out = request_type(LIBUSB_ENDPOINT_OUT, LIBUSB_REQUEST_TYPE_VENDOR);
constexpr uint8_t boot_write_request = 0x00;
constexpr unsigned boot_timeout_ms = 2;
constexpr uint32_t boot_chunk_bytes = 500;       // the boot ROM's largest write
constexpr uint32_t boot_load_base = 0x00140000;  // where the boot program is loaded
// An image no longer than 100 KiB is taken to be a bare boot program and sent
// whole; of a longer one, a merged image, its boot program.
constexpr uint32_t bare_boot_max_bytes = 0x19000;
constexpr uint8_t start_byte = 0x5B;
constexpr uint16_t start_value = 0x2200;  // start request at 0x80182200
constexpr uint16_t start_index = 0x8018;

uint32_t boot_size(uint32_t image_len)
{
    return image_len > bare_boot_max_bytes ? boot_program_bytes : image_len;
}

}  // namespace

int boot_write_buf(const uint8_t *src_buf, uint16_t wValue, uint16_t wIndex, uint32_t len)
{
    if (flash_usb_devh == nullptr || commands_stopped())
        return -1;
    int ret = libusb_control_transfer(flash_usb_devh, request_type_vendor_out, boot_write_request, wValue, wIndex,
                                      const_cast<uint8_t *>(src_buf), static_cast<uint16_t>(len), boot_timeout_ms);
    return ret == static_cast<int>(len) ? 0 : -1;
}

// The boot program comes from the bytes whose trailer was checked, never from
// a second read of the file: what the device starts is what was checked.
int boot_write_image(const uint8_t *image, uint32_t image_len)
{
    uint32_t bootfile_size = boot_size(image_len);
    for (uint32_t sum = 0; sum < bootfile_size; sum += boot_chunk_bytes) {
        // A boot program cut short by a stop must never be started.
        if (commands_stopped())
            return -1;
        uint32_t left = bootfile_size - sum;
        uint32_t addr = boot_load_base + sum;
        boot_write_buf(image + sum, static_cast<uint16_t>(addr), static_cast<uint16_t>(addr >> 16),
                       left < boot_chunk_bytes ? left : boot_chunk_bytes);
    }
    if (commands_stopped())
        return -1;
    uint8_t start = start_byte;
    boot_write_buf(&start, start_value, start_index, 1);
    return 0;
}
