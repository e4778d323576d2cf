// The update itself on a device in flash identity: load and check the image,
// erase, program, read back and compare.
#pragma once

#include <cstdint>

int firm_write_file(const char *firm_file_name);
int verify(uint32_t file_start_pos, uint32_t file_size);
