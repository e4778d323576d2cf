// The boot download: a device in boot identity takes its boot program into
// memory by vendor requests, then starts it on a one-byte write.
#pragma once

#include <cstdint>

int boot_write_buf(const uint8_t *src_buf, uint16_t wValue, uint16_t wIndex, uint32_t len);
int boot_write_file(const char *boot_file_name);
