// The image maker; its checksum is written from the trailer's definition, not
// from the tool's code, so a fault shared by both cannot hide.
#include "image.h"

namespace e2e {

uint32_t jamcrc(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

std::vector<uint8_t> make_image(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> image(size);
    // xorshift32: never all ones for long, so the flash part never looks erased.
    uint32_t x = seed != 0 ? seed : 0x9E3779B9u;
    for (uint32_t i = 0; i + 4 < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<uint8_t>(x >> 24);
    }
    if (size < 4)
        return image;
    uint32_t crc = jamcrc(image.data(), size - 4);
    for (int k = 0; k < 4; k++)
        image[size - 4 + static_cast<uint32_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    return image;
}

}  // namespace e2e
