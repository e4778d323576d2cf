// What the device and its image files are on the wire, written from the
// protocol for the tests, the simulated device and the benchmarks: the
// requests, the packet and reply layouts, the byte order, the merged image's
// layout and the tool's budgets. It never includes the tool's headers, so a
// test that compares the tool with these facts does not restate its code.
#pragma once

#include <cstdint>

namespace wire {

// The device's USB identities.
constexpr uint16_t vendor_id = 0x05A9;
constexpr uint16_t boot_pid = 0x0580;
constexpr uint16_t flash_pid = 0xF581;
constexpr uint16_t fallback_pid = 0xF580;

// In a flash identity: the flash protocol's class requests on selector 2 of
// unit 4, and the standard SET_FEATURE of the status signals; in boot
// identity: vendor memory writes.
constexpr uint8_t class_out = 0x20;  // host-to-device, class, device
constexpr uint8_t class_in = 0xA0;   // device-to-host, class, device
constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_LEN = 0x85;
// Every class request names the same control and unit.
constexpr uint16_t selector_value = 0x0200;
constexpr uint16_t unit_index = 0x0400;
constexpr uint16_t len_reply_bytes = 2;
// The status signals: SET_FEATURE, its index telling which.
constexpr uint8_t standard_out = 0x00;
constexpr uint8_t SET_FEATURE = 0x03;
constexpr uint16_t status_first_index = 0x0000;   // before the update
constexpr uint16_t status_second_index = 0x0100;  // after a verified update
// The boot download: a vendor write per chunk of the boot program.
constexpr uint8_t vendor_out = 0x40;  // host-to-device, vendor, device
constexpr uint8_t boot_write_request = 0x00;
constexpr uint8_t direction_in_bit = 0x80;

// A command packet: a 16-byte header, then data; multi-byte fields most
// significant byte first, but for the erase packets' chunk information.
constexpr uint32_t packet_bytes = 384;
constexpr uint32_t cmd_header_bytes = 16;
// The header's fields: three single bytes, two reserved, then the 4-byte
// address, the 2-byte chunk information and the 2-byte length.
constexpr uint32_t cmd_id_offset = 0, cmd_type_offset = 1, cmd_sub_offset = 2;
constexpr uint32_t cmd_addr_offset = 5, cmd_info_offset = 9, cmd_length_offset = 11;
constexpr uint32_t cmd_data_offset = cmd_header_bytes;
constexpr uint8_t cmd_id = 0x51;            // "Q"
constexpr uint8_t cmd_type_flash = 0xA1;
constexpr uint8_t cmd_type_init_qr = 0x52;  // the first init packet
// The sub-types: what a flash command asks for.
constexpr uint8_t sub_program = 0x02, sub_read = 0x03, sub_init = 0x39;
constexpr uint8_t sub_sector_erase = 0x20, sub_chip_erase = 0xC7;
// Chunk information: first and last pack set, then a 12-bit length.
constexpr uint8_t chunk_info_flags = 0x90;  // high byte of a one-packet chunk

// A reply: its status byte, then for a read the command's 16-byte header as
// the answer's header, its length field stating the data bytes that follow.
constexpr uint8_t status_done = 0x56;  // "V"
constexpr uint8_t status_busy = 0x55;  // "U"
constexpr uint32_t reply_header_offset = 1;
constexpr uint32_t reply_length_offset = reply_header_offset + cmd_length_offset;
constexpr uint32_t reply_data_offset = reply_header_offset + cmd_header_bytes;
constexpr uint32_t answer_data_max_bytes = packet_bytes - reply_data_offset;

// The flash as the commands address it.
constexpr uint32_t sector_bytes = 4096;
constexpr uint32_t chunk_bytes = 256;  // the largest program or read

// The boot download: 500-byte vendor writes from the load base, then the
// one-byte start request; the device comes back in a flash identity.
constexpr uint32_t boot_chunk_bytes = 500;
constexpr uint32_t boot_load_base = 0x00140000;
constexpr uint32_t start_addr = 0x80182200;
constexpr uint8_t start_byte = 0x5B;

// The merged image: boot area, flash image from 0x32000 (bootloader to flash
// 0x6FFF, the rest after it), a big-endian JAMCRC trailer.
constexpr uint32_t flash_part_offset = 0x32000;  // file offset of flash address 0
constexpr uint32_t app_flash_addr = 0x7000;      // where the rest follows the bootloader
constexpr uint32_t app_offset = flash_part_offset + app_flash_addr;
constexpr uint32_t trailer_bytes = 4;
constexpr uint32_t image_max_bytes = 409600;      // the largest image the tool takes
constexpr uint32_t boot_program_bytes = 0x12B60;  // what a boot device is sent of a merged image
constexpr uint32_t bare_boot_max_bytes = 0x19000; // a file no longer is sent whole

// The tool's budgets: one exchange pauses after each of its 21 failed sends
// (22 attempts), once before it polls, and after each of its 21 polls at most.
constexpr uint32_t retry_pause_ms = 50;
constexpr uint32_t send_attempts_max = 22;
constexpr uint32_t polls_max = 21;
constexpr uint32_t exchange_budget_ms = (send_attempts_max - 1 + 1 + polls_max) * retry_pause_ms;
constexpr uint32_t erase_settle_ms = 50;  // after each sector erase
constexpr uint32_t reenumerate_wait_ms = 1000;
static_assert(exchange_budget_ms == 2150);

// Byte order on the wire.
inline uint16_t load_be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A USB setup packet's 16-bit fields are little-endian.
inline uint16_t load_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace wire
