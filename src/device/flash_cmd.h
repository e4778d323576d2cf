// The flash command packet: its layout, its commands and sizes, and the
// packets built from them (flash_cmd.cpp). The commands that send them are
// declared in flash_erase.h, flash_rw.h and status_signal.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/command_exchange.h"

// Chunk information: the bits of a packet's cmd_info field. It names the bits
// only; flash_cmd.cpp decides the order in which its two bytes go out.
union union_t {
    uint16_t info16;
    struct {
        uint16_t uint_len : 12;  // chunk length, at most 256
        uint16_t first_pack : 1;
        uint16_t rsv : 2;
        uint16_t last_pack : 1;
    } info;
};

constexpr uint16_t cmd_info_first_pack = 1u << 12;
constexpr uint16_t cmd_info_last_pack = 1u << 15;
constexpr uint16_t cmd_info_len_mask = 0x0FFF;

// Multi-byte fields are byte arrays, most significant byte first (erase
// packets' cmd_info excepted), so no host layout reaches the wire.
#pragma pack(push, 1)
struct flash_cmd {
    uint8_t cmd_id;
    uint8_t cmd_type;
    uint8_t cmd_sub_type;
    uint8_t rsv1[2];
    uint8_t addr[4];
    uint8_t cmd_info[2];
    uint8_t length[2];
    uint8_t rsv2[3];
    uint8_t data[384];
};
#pragma pack(pop)

static_assert(sizeof(union_t) == 2);
static_assert(sizeof(flash_cmd) == 400);
static_assert(offsetof(flash_cmd, cmd_id) == 0);
static_assert(offsetof(flash_cmd, cmd_type) == 1);
static_assert(offsetof(flash_cmd, cmd_sub_type) == 2);
static_assert(offsetof(flash_cmd, rsv1) == 3);
static_assert(offsetof(flash_cmd, addr) == 5);
static_assert(offsetof(flash_cmd, cmd_info) == 9);
static_assert(offsetof(flash_cmd, length) == 11);
static_assert(offsetof(flash_cmd, rsv2) == 13);
static_assert(offsetof(flash_cmd, data) == 16);
static_assert(sizeof(flash_cmd) >= packet_size_bytes);

constexpr uint8_t CMD_ID = 0x51;  // "Q"
constexpr uint8_t CMD_TYPE_FLASH = 0xA1;
constexpr uint8_t SUB_PROGRAM = 0x02;  // page program
constexpr uint8_t SUB_READ = 0x03;
constexpr uint8_t SUB_SECTOR_ERASE = 0x20;
constexpr uint8_t SUB_CHIP_ERASE = 0xC7;
constexpr uint8_t SUB_INIT = 0x39;

constexpr uint32_t sector_size_bytes = 4096;
constexpr uint32_t chunk_size_bytes = 256;  // largest uint_len a packet states
// A read answer repeats the command's header; its length field, big-endian,
// states the data bytes that follow.
constexpr uint32_t answer_header_bytes = offsetof(flash_cmd, data);
constexpr uint32_t answer_length_offset = offsetof(flash_cmd, length);
// Progress lines count up to this.
constexpr uint32_t percent_full = 100;

uint16_t swap16(uint16_t value);
uint32_t swap32(uint32_t value);

// A zeroed packet for sub_type at addr stating length bytes, first and last pack.
flash_cmd make_flash_cmd(uint8_t sub_type, uint32_t addr, uint16_t length);
// The same, with cmd_info in the erase packets' low-byte-first order.
flash_cmd make_erase_cmd(uint8_t sub_type, uint32_t addr);
