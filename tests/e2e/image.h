// The layout the end-to-end runs check the flash against, and merged images
// made by the project's image builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace e2e {

constexpr uint32_t boot_program_bytes = 76640;  // what a device in boot identity is sent of a merged image
constexpr uint32_t flash_part_offset = 0x32000;  // file offset of flash address 0
constexpr uint32_t app_offset = 0x39000;         // file offset of flash 0x7000, past the bootloader
constexpr uint32_t app_flash_addr = app_offset - flash_part_offset;
constexpr uint32_t full_image_bytes = 409600;    // the largest image the tool takes

// A merged image laid out by zimflash-mkimage's builder from pseudo-random
// parts of these sizes; throws if the builder refuses them or if its trailer
// is not the tests' own JAMCRC of the rest (images::jamcrc). Other images
// come from images::merged.
std::vector<uint8_t> build_image(uint32_t boot_bytes, uint32_t bootloader_bytes, uint32_t rest_bytes,
                                 uint32_t seed);

}  // namespace e2e
