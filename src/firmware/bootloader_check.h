// Whether the bootloader in flash is the image's own, so that an update can
// leave it in place.
#pragma once

#include <cstdint>

// 1 when flash 0x0000 to 0x6FFF already holds the loaded image's bootloader,
// 0 when it does not, -1 when the flash cannot be read. The flash it read,
// from address 0, is left in rcv_buf: *read_bytes of it, when asked.
int is_bootloader_in(const uint8_t *image, uint32_t image_len, uint32_t *read_bytes = nullptr);
