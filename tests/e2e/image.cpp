// The image maker; its checksum is written from the trailer's definition, not
// from the tool's code, so a fault shared by both cannot hide.
#include "image.h"

#include <stdexcept>
#include <string>

#include "merged_image.h"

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

namespace {

// xorshift32: never all ones for long, so the flash part never looks erased.
std::vector<uint8_t> noise(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed != 0 ? seed : 0x9E3779B9u;
    for (uint32_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

uint32_t trailer(const std::vector<uint8_t> &image)
{
    const uint8_t *t = image.data() + image.size() - 4;
    return (uint32_t{t[0]} << 24) | (uint32_t{t[1]} << 16) | (uint32_t{t[2]} << 8) | t[3];
}

}  // namespace

std::vector<uint8_t> make_image(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> image = noise(size, seed);
    if (size < 4)
        return image;
    uint32_t crc = jamcrc(image.data(), size - 4);
    for (int k = 0; k < 4; k++)
        image[size - 4 + static_cast<uint32_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    return image;
}

std::vector<uint8_t> build_image(uint32_t boot_bytes, uint32_t bootloader_bytes, uint32_t rest_bytes, uint32_t seed)
{
    std::vector<uint8_t> image;
    std::string why;
    if (make_merged_image(noise(boot_bytes, seed), noise(bootloader_bytes, seed + 1), noise(rest_bytes, seed + 2),
                          image, why) < 0)
        throw std::runtime_error("image builder: " + why);
    if (trailer(image) != jamcrc(image.data(), image.size() - 4))
        throw std::runtime_error("image builder: the trailer is not the JAMCRC of the image");
    return image;
}

}  // namespace e2e
