// The flash's erase commands and the init sequence, sent as flash command
// packets on the open connection.
#pragma once

#include <cstdint>

int flash_erase(uint32_t addr, uint8_t option);
int erase_sector(uint32_t addr, uint32_t sectors);
// The sectors at addrs[0 .. sectors), in that order, under one progress line
// as erase_sector's; the last flash_erase result (0 when sectors is 0).
int erase_sector_list(const uint32_t *addrs, uint32_t sectors);
int erase_all();
int init_device();
