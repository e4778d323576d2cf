// The tests' merged images and the boundary table.
#include "images.h"

#include <algorithm>
#include <zlib.h>

#include "tool_texts.h"
#include "wire_facts.h"

namespace images {

namespace {

using wire::app_offset;
using wire::flash_part_offset;
using wire::trailer_bytes;

std::vector<uint8_t> changed(std::vector<uint8_t> img, size_t at)
{
    // Flipping a single bit is enough: a CRC-32 catches any one-bit change, so the old trailer no
    // longer fits. The index must lie inside the image, as nothing checks it.
    img[at] ^= 1;
    return img;
}

std::vector<uint8_t> reversed_trailer(std::vector<uint8_t> img)
{
    // The content stays as it was; the same check value now stands least significant byte first.
    std::reverse(img.end() - trailer_bytes, img.end());
    return img;
}

}  // namespace

// zlib's CRC-32 without its final inversion: the image's check value worked
// out by a library that is not the tool's. A bit-at-a-time loop here cost
// every start of a test binary half a second in a build without
// optimisation, for the boundary table's images.
uint32_t jamcrc(const uint8_t *p, size_t n)
{
    return ~static_cast<uint32_t>(crc32_z(0, p, n));
}

std::vector<uint8_t> pattern(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    // Xorshift never leaves state 0, so the + 1 keeps seed 0 usable. The multiplier is odd, so
    // only seed 0xFFFFFFFF, which wraps to 0, would give all zeros.
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    // By pointer: the test binaries start by making the boundary table's
    // images, and vector iterators cost calls each without optimisation.
    uint8_t *b = bytes.data();
    for (uint32_t i = 0; i < size; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b[i] = static_cast<uint8_t>(x);
    }
    return bytes;
}

void seal(std::vector<uint8_t> &img)
{
    // The image must hold at least the trailer, or this subtraction wraps. The CRC covers all
    // bytes before the trailer, those ahead of the flash part included.
    size_t n = img.size() - trailer_bytes;
    uint32_t c = jamcrc(img.data(), n);
    img[n] = static_cast<uint8_t>(c >> 24);
    img[n + 1] = static_cast<uint8_t>(c >> 16);
    img[n + 2] = static_cast<uint8_t>(c >> 8);
    img[n + 3] = static_cast<uint8_t>(c);
}

std::vector<uint8_t> merged(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> img = pattern(size, seed);
    if (size >= trailer_bytes)
        seal(img);
    return img;
}

std::vector<uint8_t> padded(std::vector<uint8_t> img, uint32_t from, uint32_t to)
{
    // The range is half open, in flash addresses, and must end within the image. Where it reaches
    // into the trailer, sealing overwrites the 0xFF there.
    std::fill(img.begin() + flash_part_offset + from, img.begin() + flash_part_offset + to, 0xFF);
    seal(img);
    return img;
}

std::vector<uint8_t> flash_part(const std::vector<uint8_t> &img)
{
    // The trailer is part of what goes to flash. An image shorter than the offset would give an
    // invalid range, so callers check the size first.
    return std::vector<uint8_t>(img.begin() + flash_part_offset, img.end());
}

std::vector<uint8_t> bootloader(const std::vector<uint8_t> &img)
{
    std::vector<uint8_t> part = img.size() > flash_part_offset ? flash_part(img) : std::vector<uint8_t>{};
    // Cuts a longer flash part down to the bootloader, or fills a shorter one up with zeros.
    part.resize(wire::app_flash_addr, 0x00);
    return part;
}

int64_t bootloader_broken_at(const std::vector<uint8_t> &flash, const std::vector<uint8_t> &img)
{
    constexpr uint32_t sector_bytes = 4096;
    std::vector<uint8_t> boot = bootloader(img);
    if (flash.size() < boot.size() || !std::equal(boot.begin(), boot.begin() + sector_bytes, flash.begin()))
        return -1;
    // Leaves the zero padding out of the comparison: a flash part of 5000 bytes is checked from
    // 4096 to 4999, one of up to 4096 bytes not at all.
    size_t have = img.size() > flash_part_offset ? std::min(boot.size(), img.size() - flash_part_offset) : 0;
    for (size_t a = sector_bytes; a < have; a++) {
        if (flash[a] != boot[a])
            return static_cast<int64_t>(a);
    }
    return -1;
}

int64_t image_differs_at(const std::vector<uint8_t> &flash, const std::vector<uint8_t> &img)
{
    size_t part = img.size() > flash_part_offset ? img.size() - flash_part_offset : 0;
    for (size_t a = 0; a < part; a++) {
        // A flash that ends early differs at its end: 1000 bytes of flash against a part of 1004
        // give 1000.
        if (a >= flash.size() || flash[a] != img[flash_part_offset + a])
            return static_cast<int64_t>(a);
    }
    return -1;
}

std::vector<BoundaryCase> boundary_cases()
{
    const std::string init = texts::init;
    const std::string not_correct = texts::not_correct("$F");
    const std::string no_payload_0 = init + texts::nothing_to_write("$F");
    const std::string no_payload_7 = init + texts::nothing_to_write("$F", "0x39000");
    const uint32_t f = flash_part_offset, a = app_offset;
    // The CRC of no bytes is 0xFFFFFFFF, so a lone trailer of four 0xFF is valid and fails only
    // for want of firmware. With f + 1 bytes, just the trailer's last byte lands in flash. The
    // image of a bytes comes twice: with its bootloader already in flash nothing is left to write,
    // otherwise it is written.
    return {
        {"empty", {}, false, not_correct},
        {"three_bytes", {1, 2, 3}, false, not_correct},
        {"only_a_trailer", {0xFF, 0xFF, 0xFF, 0xFF}, false, no_payload_0},
        {"trailer_reversed", reversed_trailer(merged(f + 1000)), false, not_correct},
        {"one_byte_changed", changed(merged(f + 1000), f + 0x100), false, not_correct},
        {"boot_area_byte_changed", changed(merged(f + 1000), 5), false, not_correct},
        {"just_short_of_the_flash_image", merged(f - 1), false, no_payload_0},
        {"ends_at_the_flash_image", merged(f), false, no_payload_0},
        {"one_flash_byte", merged(f + 1), false, ""},
        {"four_flash_bytes", merged(f + 4), false, ""},
        {"ends_before_the_first_sector_ends", merged(f + 4095), false, ""},
        {"bootloader_kept_short_of_the_rest", merged(a - 1), true, no_payload_7},
        {"bootloader_kept_nothing_after_it", merged(a), true, no_payload_7},
        {"bootloader_kept_one_byte_after_it", merged(a + 1), true, ""},
        {"bootloader_differs_at_0x39000", merged(a), false, ""},
        {"largest", merged(wire::image_max_bytes), false, ""},
        {"one_byte_too_large", merged(wire::image_max_bytes + 1), false, texts::image_read_err},
    };
}

}  // namespace images
