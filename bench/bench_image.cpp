// Builds the benchmarks' images, with the tests' own checksum.
#include "bench_image.h"

#include "images.h"

namespace bench {

namespace {

constexpr uint32_t image_seed = 0x2545F491;

}  // namespace

std::vector<uint8_t> make_sealed_image(uint32_t size)
{
    return images::merged(size, image_seed);
}

const std::vector<uint8_t> &sealed_image()
{
    static const std::vector<uint8_t> img = make_sealed_image(image_size_bytes);
    return img;
}

}  // namespace bench
