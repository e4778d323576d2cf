// The merged image: boot area, then the flash image (bootloader and the rest),
// closed by a big-endian checksum trailer; and the two buffers that hold it.
#pragma once

#include <cstdint>

#include "device/image_layout.h"

constexpr uint32_t image_buf_bytes = 409600;  // largest image the tool loads
// The largest flash part an image can have: the largest image less its boot
// area, flash 0x00000 to 0x31FFF.
constexpr uint32_t flash_part_max_bytes = image_buf_bytes - flash_image_file_offset;
static_assert(flash_part_max_bytes == 0x32000);

extern uint8_t snd_buf[image_buf_bytes];  // the image as loaded
extern uint8_t rcv_buf[image_buf_bytes];  // the flash as read back

// Reads the file into snd_buf, up to the buffer's size, and checks nothing;
// the loaded length, or -1 after the line that says it cannot be opened.
int64_t load_image(const char *firm_file_name);
// Loads the image file into snd_buf and checks its length against the file
// system and its trailer; the loaded length, or -1 after the line that says why.
int64_t load_checked_image(const char *firm_file_name);
