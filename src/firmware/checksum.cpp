// Table-driven CRC-32 (JAMCRC) and the image's trailer check.
#include "firmware/checksum.h"

#include <cstring>

#include "device/image_layout.h"

// The table is shared state: crc32_init fills it and crc32 only reads it, so a caller of crc32
// must initialise first, as checkout_file_ok does on each call before comparing the result with
// the trailer.
uint32_t table[256];

uint32_t bitrev(uint32_t input, int bw)
{
    uint32_t out = 0;
    for (int i = 0; i < bw; i++) {
        if (input & (1u << i))
            out |= 1u << (bw - 1 - i);
    }
    return out;
}

void crc32_init(uint32_t poly)
{
    // The division below shifts right, low bit first, so the polynomial is mirrored to match:
    // 0x04C11DB7 becomes 0xEDB88320.
    uint32_t r = bitrev(poly, 32);
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 1) ? (c >> 1) ^ r : c >> 1;
        table[i] = c;
    }
}

uint32_t crc32(uint32_t crc, const void *input, int len)
{
    const uint8_t *p = static_cast<const uint8_t *>(input);
    for (int i = 0; i < len; i++)
        crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    // Returned uninverted, so it can be passed back as crc to continue over further bytes.
    return crc;
}

int checkout_file_ok(const uint8_t *buf, uint32_t len)
{
    // A shorter buffer would make the unsigned subtraction below wrap to a huge length.
    if (len < trailer_bytes)
        return -1;
    crc32_init(crc_poly);
    uint32_t c = crc32(crc_preset, buf, static_cast<int>(len - trailer_bytes));
    // The trailer holds the checksum most significant byte first.
    const uint8_t trailer[trailer_bytes] = {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
                                            static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    return memcmp(trailer, buf + len - trailer_bytes, trailer_bytes) == 0 ? 0 : -1;
}
