// The update itself on a device in flash identity: load and check the image,
// erase, program, read back and compare.
#pragma once

#include <cstdint>

int firm_write_file(const char *firm_file_name);
// Before the fallback identity's sector 0 is erased: the image loaded into
// snd_buf and checked as the update checks it (length, trailer, and bytes past
// its boot area to write); its length, or -1 after the line the update prints
// for it.
int64_t load_update_image(const char *firm_file_name);
// 1 when flash 0x0000 to 0x6FFF already holds the loaded image's bootloader,
// 0 when it does not, -1 when the flash cannot be read.
int is_bootloader_in(const uint8_t *image, uint32_t image_len);
int verify(uint32_t file_start_pos, uint32_t file_size);
