// The tests' merged images, made from the file format's definition and not
// from the tool's code, and the table of images around every boundary of the
// layout that the unit and end-to-end tiers both run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace images {

// CRC-32/JAMCRC bit by bit, independent of the tool's table.
uint32_t jamcrc(const uint8_t *p, size_t n);
// size bytes of xorshift noise: never all ones for long, so a flash part made
// of it never looks erased.
std::vector<uint8_t> pattern(uint32_t size, uint32_t seed);
// Closes img with the JAMCRC of the rest, most significant byte first.
void seal(std::vector<uint8_t> &img);
// A merged image of size bytes: patterned content closed by a valid trailer.
std::vector<uint8_t> merged(uint32_t size, uint32_t seed = 1);
// img with the flash it puts at from .. to all 0xFF, as the padding of a
// merged image, and sealed again.
std::vector<uint8_t> padded(std::vector<uint8_t> img, uint32_t from, uint32_t to);
// What an image puts into flash from address 0.
std::vector<uint8_t> flash_part(const std::vector<uint8_t> &img);
// Flash 0x0000 to 0x6FFF of a device that holds the image's bootloader: its
// bytes, and zeros where the image ends before the bootloader does, as the
// tool compares them.
std::vector<uint8_t> bootloader(const std::vector<uint8_t> &img);

// What an update cut off or stopped anywhere must leave, for every tier to
// check. A flash sector 0 that equals the image's first bootloader sector
// vouches for the whole bootloader: the first flash address in 0x1000 to
// 0x6FFF that breaks that promise (bytes the image has and the flash does
// not), or -1 when it holds or sector 0 is not the image's.
int64_t bootloader_broken_at(const std::vector<uint8_t> &flash, const std::vector<uint8_t> &img);
// The first flash address that does not hold the image's flash part, or -1.
int64_t image_differs_at(const std::vector<uint8_t> &flash, const std::vector<uint8_t> &img);

// An image is either rejected before anything is erased, with one of the
// outputs below, or written and verified (output "").
struct BoundaryCase {
    std::string name;
    std::vector<uint8_t> image;
    bool bootloader_in_flash;  // the image's bootloader is in flash beforehand
    std::string output;        // $F stands for the image's path
};
std::vector<BoundaryCase> boundary_cases();

inline void PrintTo(const BoundaryCase &c, std::ostream *os)
{
    *os << c.name;
}

}  // namespace images
