// The image checksum: CRC-32 over the reflected polynomial 0xEDB88320, register
// preset to all ones and never inverted at the end (JAMCRC).
#pragma once

#include <cstdint>

constexpr uint32_t crc_poly = 0x04C11DB7;
constexpr uint32_t crc_preset = 0xFFFFFFFF;

extern uint32_t table[256];

void crc32_init(uint32_t poly);
uint32_t crc32(uint32_t crc, const void *input, int len);
uint32_t bitrev(uint32_t input, int bw);

// 0 when the last four of len bytes are the checksum of the bytes before them,
// most significant byte first; -1 otherwise.
int checkout_file_ok(const uint8_t *buf, uint32_t len);
