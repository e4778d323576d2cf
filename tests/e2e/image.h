// The layout the end-to-end runs check the flash against, and merged images
// made by the project's image builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire_facts.h"

namespace e2e {

using wire::app_flash_addr;
using wire::app_offset;
using wire::boot_program_bytes;
using wire::flash_part_offset;
constexpr uint32_t full_image_bytes = wire::image_max_bytes;

// A merged image laid out by zimflash-mkimage's builder from pseudo-random
// parts of these sizes; throws if the builder refuses them or if its trailer
// is not the tests' own JAMCRC of the rest (images::jamcrc). Other images
// come from images::merged.
std::vector<uint8_t> build_image(uint32_t boot_bytes, uint32_t bootloader_bytes, uint32_t rest_bytes,
                                 uint32_t seed);

}  // namespace e2e
