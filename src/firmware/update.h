// The update itself on a device in flash identity: load and check the image,
// erase, program, read back and compare.
#pragma once

#include <cstdint>

int firm_write_file(const char *firm_file_name);
// 1 when flash sector 0 already holds the image's first flash sector, 0 when
// it does not, -1 when the file or the flash cannot be read.
int is_bootloader_in(const char *firm_file_name);
int verify(uint32_t file_start_pos, uint32_t file_size);
