// Images from the project's image builder, cross-checked against the tests'
// own checksum, written from the trailer's definition and not from the tool's code.
#include "image.h"

#include <stdexcept>
#include <string>

#include "images.h"
#include "merged_image.h"

namespace e2e {

namespace {

uint32_t trailer(const std::vector<uint8_t> &image)
{
    return wire::load_be32(image.data() + image.size() - wire::trailer_bytes);
}

}  // namespace

std::vector<uint8_t> build_image(uint32_t boot_bytes, uint32_t bootloader_bytes, uint32_t rest_bytes, uint32_t seed)
{
    std::vector<uint8_t> image;
    std::string why;
    if (make_merged_image(images::pattern(boot_bytes, seed), images::pattern(bootloader_bytes, seed + 1),
                          images::pattern(rest_bytes, seed + 2), image, why) < 0)
        throw std::runtime_error("image builder: " + why);
    if (trailer(image) != images::jamcrc(image.data(), image.size() - wire::trailer_bytes))
        throw std::runtime_error("image builder: the trailer is not the JAMCRC of the image");
    return image;
}

}  // namespace e2e
