// Encoding of flash command packets: every multi-byte field is stored byte by
// byte in the order the device reads it.
#include <cstring>

#include "device/flash_cmd.h"

uint16_t swap16(uint16_t value)
{
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint32_t swap32(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

namespace {

void store_be16(uint8_t *dst, uint16_t value)
{
    dst[0] = static_cast<uint8_t>(value >> 8);
    dst[1] = static_cast<uint8_t>(value);
}

void store_be32(uint8_t *dst, uint32_t value)
{
    dst[0] = static_cast<uint8_t>(value >> 24);
    dst[1] = static_cast<uint8_t>(value >> 16);
    dst[2] = static_cast<uint8_t>(value >> 8);
    dst[3] = static_cast<uint8_t>(value);
}

union_t chunk_info(uint16_t length)
{
    union_t info;
    uint16_t len = length < chunk_size_bytes ? length : chunk_size_bytes;
    info.info16 = static_cast<uint16_t>(cmd_info_first_pack | cmd_info_last_pack | (len & cmd_info_len_mask));
    return info;
}

flash_cmd header(uint8_t sub_type, uint32_t addr, uint16_t length)
{
    flash_cmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmd_id = CMD_ID;
    cmd.cmd_type = CMD_TYPE_FLASH;
    cmd.cmd_sub_type = sub_type;
    store_be32(cmd.addr, addr);
    store_be16(cmd.length, length);
    return cmd;
}

}  // namespace

flash_cmd make_flash_cmd(uint8_t sub_type, uint32_t addr, uint16_t length)
{
    flash_cmd cmd = header(sub_type, addr, length);
    store_be16(cmd.cmd_info, chunk_info(length).info16);
    return cmd;
}

flash_cmd make_erase_cmd(uint8_t sub_type, uint32_t addr)
{
    flash_cmd cmd = header(sub_type, addr, 0);
    // The device's erase handler reads its chunk field low byte first, unlike
    // program and read: 0x9000 goes out as 00 90.
    uint16_t info16 = chunk_info(0).info16;
    cmd.cmd_info[0] = static_cast<uint8_t>(info16);
    cmd.cmd_info[1] = static_cast<uint8_t>(info16 >> 8);
    return cmd;
}
