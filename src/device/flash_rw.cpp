// Programming and reading flash in chunks of at most 256 bytes, one command
// exchange per chunk.
#include "device/flash_rw.h"

#include <cstdio>
#include <cstring>

#include "device/flash_cmd.h"
#include "ledger/run_events.h"
#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "device/stop.h"
#include "device/usb_connection.h"

namespace {

uint16_t load_be16(const uint8_t *src)
{
    return static_cast<uint16_t>((src[0] << 8) | src[1]);
}

}  // namespace

int firm_write_buf(const uint8_t *src_buf, uint32_t addr, uint32_t len)
{
    // A page program takes at most one 256-byte page.
    if (flash_usb_devh == nullptr || len > chunk_size_bytes)
        return -1;
    flash_cmd cmd = make_flash_cmd(SUB_PROGRAM, addr, static_cast<uint16_t>(len));
    memcpy(cmd.data, src_buf, len);
    if (!commands_stopped())
        facts_flash_change_sent();
    if (write_buf_2_flash(reinterpret_cast<const uint8_t *>(&cmd)) < 0)
        return -1;
    return static_cast<int>(len);
}

// The answer's length field is the device's claim of how many data bytes
// follow its header; it is believed only within what was asked and what came.
int firm_read_buf(uint8_t *buf, uint32_t addr, uint16_t len)
{
    if (flash_usb_devh == nullptr || len > chunk_size_bytes)
        return -1;
    flash_cmd cmd = make_flash_cmd(SUB_READ, addr, len);
    uint8_t *pkt = reinterpret_cast<uint8_t *>(&cmd);
    int answer = read_flash_answer(pkt);
    if (answer < 0)
        return -1;
    uint32_t count = load_be16(pkt + answer_length_offset);
    uint32_t carried =
        static_cast<uint32_t>(answer) > answer_header_bytes ? static_cast<uint32_t>(answer) - answer_header_bytes : 0;
    // A zero count while bytes are owed would make no progress; a count
    // beyond the request or the reply would copy bytes the device never sent.
    if ((count == 0 && len != 0) || count > len || count > carried)
        return -1;
    memcpy(buf, pkt + answer_header_bytes, count);
    return static_cast<int>(count);
}

namespace {

// Reads in chunks of 256 bytes, going on from the first byte an answer did
// not bring; with a total, each chunk read is a step of the phase's percent,
// this read being its bytes from `before` on.
int read_chunks(uint8_t *buf, uint32_t firm_addr, uint32_t file_size, uint32_t before, uint32_t total)
{
    uint32_t done = 0;
    do {
        uint32_t left = file_size - done;
        uint16_t ask = static_cast<uint16_t>(left >= chunk_size_bytes ? chunk_size_bytes : left);
        int count = firm_read_buf(buf + done, firm_addr + done, ask);
        if (count < 0) {
            // A read the stop kept back is no fault of the device's.
            if (!refused_by_stop())
                say_line("flash read err");
            facts_failed(run_failure::read_failed);
            return -1;
        }
        fflush(stdout);
        done += static_cast<uint32_t>(count);
        if (total != 0 && stop_signal() == 0 && file_size != 0)
            event_percent(static_cast<int>((uint64_t{before} + done) * percent_full / total));
    } while (done < file_size);
    return 0;
}

}  // namespace

int firm_read_mem(uint8_t *buf, uint32_t firm_addr, uint32_t file_size)
{
    return read_chunks(buf, firm_addr, file_size, 0, 0);
}

int firm_read_back_part(uint8_t *buf, uint32_t firm_addr, uint32_t file_size, uint32_t before, uint32_t total)
{
    return read_chunks(buf, firm_addr, file_size, before, total);
}
