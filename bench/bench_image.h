// The images the benchmarks work on: the tests' patterned images, closed by a
// trailer from the tests' own checksum, not from the code under measure.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

constexpr uint32_t image_size_bytes = 409600;         // the largest image the tool takes
constexpr uint32_t flash_part_file_offset = 0x32000;  // file offset of flash address 0

// A merged image of size bytes; its flash part differs from blank flash, so
// an update against blank flash writes all of it.
std::vector<uint8_t> make_sealed_image(uint32_t size);

// The largest image, built once.
const std::vector<uint8_t> &sealed_image();

}  // namespace bench
