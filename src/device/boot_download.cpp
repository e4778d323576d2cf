// Sends the boot program from the front of a merged image to a device in boot
// identity, 500 bytes per vendor request, then the start request.
#include "device/boot_download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include "device/file_size.h"
#include "device/image_layout.h"
#include "device/request_type.h"
#include "device/usb_connection.h"

namespace {

constexpr uint8_t request_type_vendor_out = request_type(LIBUSB_ENDPOINT_OUT, LIBUSB_REQUEST_TYPE_VENDOR);
constexpr uint8_t boot_write_request = 0x00;
constexpr unsigned boot_timeout_ms = 2;
constexpr uint32_t boot_chunk_bytes = 500;         // the boot ROM's largest write
constexpr uint32_t boot_load_base = 0x00140000;    // where the boot program is loaded
// A file no longer than 100 KiB is taken to be a bare boot program and sent
// whole; of a longer one, a merged image, its boot program.
constexpr uint32_t bare_boot_max_bytes = 0x19000;
constexpr uint8_t start_byte = 0x5B;
constexpr uint16_t start_value = 0x2200;  // start request at 0x80182200
constexpr uint16_t start_index = 0x8018;

uint32_t boot_size(const char *boot_file_name)
{
    uint32_t bootfile_size = static_cast<uint32_t>(get_file_size(boot_file_name));
    return bootfile_size > bare_boot_max_bytes ? boot_program_bytes : bootfile_size;
}

// -1 when a read fails; the failed read sends nothing.
int send_boot_program(int fd, uint32_t bootfile_size)
{
    uint8_t buf[boot_chunk_bytes];
    uint32_t sum = 0;
    for (;;) {
        uint32_t left = bootfile_size - sum;
        ssize_t got = read(fd, buf, left < boot_chunk_bytes ? left : boot_chunk_bytes);
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        uint32_t addr = boot_load_base + sum;
        boot_write_buf(buf, static_cast<uint16_t>(addr), static_cast<uint16_t>(addr >> 16),
                       static_cast<uint32_t>(got));
        sum += static_cast<uint32_t>(got);
    }
}

}  // namespace

int boot_write_buf(const uint8_t *src_buf, uint16_t wValue, uint16_t wIndex, uint32_t len)
{
    if (flash_usb_devh == nullptr)
        return -1;
    int ret = libusb_control_transfer(flash_usb_devh, request_type_vendor_out, boot_write_request, wValue,
                                      wIndex, const_cast<uint8_t *>(src_buf), static_cast<uint16_t>(len),
                                      boot_timeout_ms);
    return ret == static_cast<int>(len) ? 0 : -1;
}

int boot_write_file(const char *boot_file_name)
{
    int fd = open(boot_file_name, O_RDONLY);
    int ret = fd < 0 ? -1 : send_boot_program(fd, boot_size(boot_file_name));
    int err = errno;
    if (fd >= 0)
        close(fd);
    // A partial boot program must never be started: a file that cannot be
    // opened or read ends the download before the start request.
    if (ret < 0) {
        printf("boot download failed, %s !!!\n", strerror(err));
        return 0;
    }
    uint8_t start = start_byte;
    boot_write_buf(&start, start_value, start_index, 1);
    return 0;
}
