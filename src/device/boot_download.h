// The boot download: a device in boot identity takes its boot program into
// memory by vendor requests, then starts it on a one-byte write.
#pragma once

#include <cstdint>

int boot_write_buf(const uint8_t *src_buf, uint16_t wValue, uint16_t wIndex, uint32_t len);
// Sends the boot program from the front of an image already loaded and
// checked, then the start request; -1, with no start request, after a stop.
int boot_write_image(const uint8_t *image, uint32_t image_len);
