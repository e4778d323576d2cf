// The flash's program and read commands, sent as flash command packets on
// the open connection.
#pragma once

#include <cstdint>

int firm_write_buf(const uint8_t *src_buf, uint32_t addr, uint32_t len);
int firm_read_buf(uint8_t *buf, uint32_t addr, uint16_t len);
int firm_read_mem(uint8_t *buf, uint32_t firm_addr, uint32_t file_size);
// A part of the read that proves an update, total bytes in pieces, before of
// them read already: each chunk read is a step of the phase's percent, which
// runs over all of them, for that read prints no progress line of its own.
int firm_read_back_part(uint8_t *buf, uint32_t firm_addr, uint32_t file_size, uint32_t before, uint32_t total);
