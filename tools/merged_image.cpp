// The merged-image layout, and its trailer from the tool's own checksum code,
// so an image built here is one the tool's trailer check accepts.
#include "merged_image.h"

#include <algorithm>

#include "firmware/checksum.h"

namespace {

// Returns 0 with why untouched, or -1 with why naming the part. A part of exactly max_bytes fits.
int fits(const char *part, const std::vector<uint8_t> &bytes, uint32_t max_bytes, bool may_be_empty,
         std::string &why)
{
    if (bytes.empty() && !may_be_empty) {
        why = std::string("the ") + part + " is empty";
        return -1;
    }
    if (bytes.size() > max_bytes) {
        why = std::string("the ") + part + " is larger than the " + std::to_string(max_bytes) +
              " bytes its slot holds";
        return -1;
    }
    return 0;
}

}  // namespace

int make_merged_image(const std::vector<uint8_t> &boot, const std::vector<uint8_t> &bootloader,
                      const std::vector<uint8_t> &rest, std::vector<uint8_t> &image, std::string &why)
{
    // The checks run in file order and stop at the first failure, so why names one part and image
    // is left as it was.
    if (fits("boot program", boot, boot_program_max_bytes, false, why) < 0 ||
        fits("bootloader", bootloader, bootloader_max_bytes, false, why) < 0 ||
        fits("rest", rest, rest_max_bytes, true, why) < 0)
        return -1;
    // Both fills go in before the copies, so whatever a short part leaves uncovered keeps its
    // area's fill: 0x00 below 0x32000, 0xFF from there to 0x39000.
    image.assign(flash_image_file_offset, boot_area_fill);
    image.resize(app_file_offset, flash_fill);
    std::copy(boot.begin(), boot.end(), image.begin());
    std::copy(bootloader.begin(), bootloader.end(), image.begin() + flash_image_file_offset);
    image.insert(image.end(), rest.begin(), rest.end());
    // The checksum covers the padding too, and is taken before the trailer grows the image.
    crc32_init(crc_poly);
    uint32_t c = crc32(crc_preset, image.data(), static_cast<int>(image.size()));
    // Most significant byte first: 0x12345678 is appended as 12 34 56 78.
    for (int shift = 24; shift >= 0; shift -= 8)
        image.push_back(static_cast<uint8_t>(c >> shift));
    return 0;
}
