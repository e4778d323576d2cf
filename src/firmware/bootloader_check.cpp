// Whether the bootloader in flash is the image's own: if all of it matches,
// the update leaves the bootloader's sectors alone and writes only what follows.
#include "firmware/bootloader_check.h"

#include <cstdio>
#include <cstring>

#include "device/flash_cmd.h"
#include "device/flash_rw.h"
#include "ledger/say.h"
#include "device/stop.h"
#include "firmware/image.h"

namespace {

// Whether flash bytes addr .. addr + len equal the image's bytes for them;
// bytes the image does not have compare as zero.
bool flash_matches_image(const uint8_t *flash, uint32_t addr, uint32_t len, const uint8_t *image, uint32_t image_len)
{
    uint32_t from = flash_image_file_offset + addr;
    uint32_t have = image_len > from ? image_len - from : 0;
    if (have > len)
        have = len;
    if (have > 0 && memcmp(flash, image + from, have) != 0)
        return false;
    for (uint32_t i = have; i < len; i++) {
        if (flash[i] != 0)
            return false;
    }
    return true;
}

int read_flash(uint8_t *buf, uint32_t addr, uint32_t len)
{
    if (firm_read_mem(buf, addr, len) != 0) {
        if (!refused_by_stop())
            say_line("flash read err");
        return -1;
    }
    return 0;
}

}  // namespace

// Sector 0 alone is a cheap first look: most updates change it. Only when it
// matches are the other six bootloader sectors read, since a bootloader may
// differ past its first 4 KiB, or an update cut off may have left them blank.
// The flash lands in rcv_buf, which the read-back overwrites later anyway.
int is_bootloader_in(const uint8_t *image, uint32_t image_len, uint32_t *read_bytes)
{
    uint32_t unused = 0;
    uint32_t &read = read_bytes != nullptr ? *read_bytes : unused;
    read = 0;
    if (read_flash(rcv_buf, 0, sector_size_bytes) < 0)
        return -1;
    read = sector_size_bytes;
    if (!flash_matches_image(rcv_buf, 0, sector_size_bytes, image, image_len))
        return 0;
    uint32_t rest = app_flash_addr - sector_size_bytes;
    if (read_flash(rcv_buf + sector_size_bytes, sector_size_bytes, rest) < 0)
        return -1;
    read = app_flash_addr;
    return flash_matches_image(rcv_buf, 0, app_flash_addr, image, image_len) ? 1 : 0;
}
