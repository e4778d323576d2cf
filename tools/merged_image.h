// Building a merged image from its three parts: boot program, bootloader and
// the rest of the flash image, closed by the checksum trailer the tool checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/image.h"

// The boot program's slot: what a device in boot identity is sent of an image.
constexpr uint32_t boot_program_max_bytes = boot_program_bytes;
constexpr uint32_t bootloader_max_bytes = app_file_offset - flash_image_file_offset;
constexpr uint32_t rest_max_bytes = image_buf_bytes - app_file_offset - trailer_bytes;

// The boot area is a memory image that never reaches flash; its unused bytes
// are zero, as a linker pads a memory image. Gaps in the flash image hold what
// erased NOR holds: programming 0xFF leaves an erased cell as it is, so a gap
// costs the flash nothing and reads back as written.
constexpr uint8_t boot_area_fill = 0x00;
constexpr uint8_t flash_fill = 0xFF;

// Lays out boot at file offset 0, bootloader at 0x32000 and rest at 0x39000,
// then appends the trailer. 0 on success; -1 with why set to one line for the
// user when a part is empty (boot, bootloader) or does not fit its slot.
int make_merged_image(const std::vector<uint8_t> &boot, const std::vector<uint8_t> &bootloader,
                      const std::vector<uint8_t> &rest, std::vector<uint8_t> &image, std::string &why);
