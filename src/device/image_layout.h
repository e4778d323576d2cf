// The merged image as the device takes it: the boot program at its front for
// a device in boot identity, the flash image from a fixed file offset, and a
// checksum trailer. Shared by the boot download, the update and tools/.
#pragma once

#include <cstdint>

// A device in boot identity is sent this much of the front of a merged image.
constexpr uint32_t boot_program_bytes = 0x12B60;
// File offset of the flash image: the boot area is not written to flash.
constexpr uint32_t flash_image_file_offset = 0x32000;
// The bootloader fills flash 0x0000 to 0x6FFF; the rest of the image follows.
constexpr uint32_t app_flash_addr = 0x7000;
constexpr uint32_t app_file_offset = flash_image_file_offset + app_flash_addr;
constexpr uint32_t trailer_bytes = 4;

static_assert(boot_program_bytes <= flash_image_file_offset);
static_assert(app_file_offset == 0x39000);
