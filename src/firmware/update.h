// The update itself on a device in flash identity: load and check the image,
// erase, program, read back and compare.
#pragma once

#include <cstdint>

#include "firmware/update_choices.h"

// The whole update on the open connection, the image loaded from the file
// after the first status signal; 0 only after the read-back matched.
int firm_write_file(const char *firm_file_name);
// The same with the image already loaded and checked (loaded: its length in
// snd_buf), or loaded as above when loaded is -1; with choices, only what the
// flash does not hold already, or not the blank pages.
int firm_write_image(const char *firm_file_name, int64_t loaded, update_choices choices);
// Before the fallback identity's sector 0 is erased: whether the loaded image
// has bytes past its boot area to write, as every update needs; 0, or -1 after
// the line the update prints for it.
int check_update_payload(const char *firm_file_name, uint32_t file_size_sum);
int verify(uint32_t file_start_pos, uint32_t file_size);
