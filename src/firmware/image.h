// The merged image: boot area, then the flash image (bootloader and the rest),
// closed by a big-endian checksum trailer; and the two buffers that hold it.
#pragma once

#include <cstdint>

constexpr uint32_t image_buf_bytes = 409600;  // largest image the tool loads

// File offset of the flash image: the boot area is not written to flash.
constexpr uint32_t flash_image_file_offset = 0x32000;
// The bootloader fills flash 0x0000 to 0x6FFF; the rest of the image follows.
constexpr uint32_t app_flash_addr = 0x7000;
constexpr uint32_t app_file_offset = flash_image_file_offset + app_flash_addr;
constexpr uint32_t trailer_bytes = 4;

static_assert(app_file_offset == 0x39000);

extern uint8_t snd_buf[image_buf_bytes];  // the image as loaded
extern uint8_t rcv_buf[image_buf_bytes];  // the flash as read back

// Loads the image file into snd_buf and checks its length against the file
// system and its trailer; the loaded length, or -1 after the line that says why.
int64_t load_checked_image(const char *firm_file_name);
