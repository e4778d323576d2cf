// The images the benchmarks work on: the tests' patterned images, closed by a
// trailer from the tests' own checksum, not from the code under measure.
#pragma once

#include <cstdint>
#include <vector>

#include "wire_facts.h"

namespace bench {

constexpr uint32_t image_size_bytes = wire::image_max_bytes;
constexpr uint32_t flash_part_file_offset = wire::flash_part_offset;

// A merged image of size bytes; its flash part differs from blank flash, so
// an update against blank flash writes all of it.
std::vector<uint8_t> make_sealed_image(uint32_t size);

// The largest image, built once.
const std::vector<uint8_t> &sealed_image();

}  // namespace bench
