// Builds the benchmarks' images, with a bitwise checksum of their own.
#include "bench_image.h"

#include <cstddef>

namespace bench {

namespace {

constexpr uint32_t reflected_poly = 0xEDB88320;
constexpr uint32_t crc_start = 0xFFFFFFFF;
constexpr uint32_t trailer_size_bytes = 4;

uint32_t jamcrc_bitwise(const uint8_t *p, size_t n)
{
    uint32_t crc = crc_start;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ ((crc & 1) ? reflected_poly : 0);
    }
    return crc;
}

}  // namespace

std::vector<uint8_t> make_sealed_image(uint32_t size)
{
    std::vector<uint8_t> img(size);
    uint32_t x = 0x2545F491;
    for (auto &b : img) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    size_t n = img.size() - trailer_size_bytes;
    uint32_t c = jamcrc_bitwise(img.data(), n);
    img[n] = static_cast<uint8_t>(c >> 24);
    img[n + 1] = static_cast<uint8_t>(c >> 16);
    img[n + 2] = static_cast<uint8_t>(c >> 8);
    img[n + 3] = static_cast<uint8_t>(c);
    return img;
}

const std::vector<uint8_t> &sealed_image()
{
    static const std::vector<uint8_t> img = make_sealed_image(image_size_bytes);
    return img;
}

}  // namespace bench
