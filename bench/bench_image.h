// The image the benchmarks work on: the largest the tool takes, patterned and
// closed by a valid trailer computed here, not by the code under measure.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

constexpr uint32_t image_size_bytes = 409600;

const std::vector<uint8_t> &sealed_image();

}  // namespace bench
