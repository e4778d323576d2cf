// The flash identity: the three-stage exchange (GET_LEN, SET_CUR, GET_CUR) and
// the commands it carries, over a flash that behaves like NOR.
#include <algorithm>
#include <cstring>
#include <libusb.h>

#include "sim_internal.h"

namespace sim {

namespace {

constexpr uint8_t status_garbage = 0xA5;
constexpr uint8_t status_failed = 0xEE;  // never a valid status: the tool keeps polling
// The erase packets' chunk information goes out low byte first.
constexpr uint8_t erase_info_low = 0x00;
// The flags sit in the second info byte here, whereas chunk_info_states wants them in the first.
constexpr uint8_t erase_info_high = chunk_info_flags;

// Counts one effect of this exchange's fault of the given kind.
void fire(Device &d, FaultKind kind)
{
    // armed_by holds a fault's table index plus one, so 1 means faults[0], and 0 means no fault of
    // this kind is armed and nothing is counted.
    size_t ref = d.armed_by[static_cast<size_t>(kind)];
    if (ref != 0)
        model().faults[ref - 1].fired++;
}

int armed_error(const Device &d, FaultKind kind, int kinds_own)
{
    size_t ref = d.armed_by[static_cast<size_t>(kind)];
    return ref != 0 ? error_of(model().faults[ref - 1], kinds_own) : kinds_own;
}

// Takes one use of a fault counter; a negative counter never runs out.
bool use(Device &d, FaultKind kind, int &left)
{
    // With left at 2, two calls return true and the third false; at -1 the count stays put and
    // every call returns true.
    if (left == 0)
        return false;
    if (left > 0)
        left--;
    fire(d, kind);
    return true;
}

// Besides returning the value, this records which fault supplied it, so that fire and armed_error
// can find that fault later in the exchange.
int fault_value(Device &d, FaultKind kind, Cmd cmd, int none)
{
    Fault *f = matching_fault(kind, cmd);
    d.armed_by[static_cast<size_t>(kind)] = fault_ref(f);
    return f != nullptr ? f->value : none;
}

// Runs once per exchange, at its first SET_CUR, because the counters must run down across resends:
// with send_fails at 2, two sends fail and the third is taken. Kinds where 0 is a usable setting,
// such as a byte count or an address, use -1 for no fault.
void arm(Device &d, Cmd cmd)
{
    d.armed = true;
    d.send_fail_left = fault_value(d, FaultKind::send_fails, cmd, 0);
    d.send_short_bytes = fault_value(d, FaultKind::send_short, cmd, -1);
    d.poll_fail_left = fault_value(d, FaultKind::poll_fails, cmd, 0);
    d.garbage_left = fault_value(d, FaultKind::garbage_status, cmd, 0);
    d.zero_left = fault_value(d, FaultKind::zero_length_poll, cmd, 0);
    d.busy_left = fault_value(d, FaultKind::busy, cmd, 0);
    d.answer_length = fault_value(d, FaultKind::answer_length, cmd, -1);
    d.reply_count = fault_value(d, FaultKind::reply_truncated, cmd, -1);
    d.corrupt_addr = fault_value(d, FaultKind::corrupt_read, cmd, -1);
    d.odd_status = fault_value(d, FaultKind::odd_status, cmd, -1);
    d.short_reply_count = fault_value(d, FaultKind::short_reply, cmd, -1);
    d.short_answer = fault_value(d, FaultKind::short_answer, cmd, -1);
    d.program_lost = fault_value(d, FaultKind::programs_nothing, cmd, 0) != 0;
}

// Needs the reply buffer that take has already sized. The reason goes to the test through
// protocol_errors, while the tool sees only the failed status.
void reject(Device &d, const std::string &why)
{
    d.protocol_errors.push_back(why);
    d.reply[0] = status_failed;
}

bool chunk_info_is(const uint8_t *pkt, uint8_t first, uint8_t second)
{
    return pkt[cmd_info_offset] == first && pkt[cmd_info_offset + 1] == second;
}

// Program and read state their chunk high byte first.
bool chunk_info_states(const uint8_t *pkt, uint16_t len)
{
    // A full chunk of 256 bytes (0x0100) gives the flags with 1 in the first byte and 0x00 in the
    // second; 232 bytes gives the bare flags, then 0xE8.
    uint16_t uint_len = std::min<uint16_t>(len, chunk_bytes);
    return chunk_info_is(pkt, static_cast<uint8_t>(chunk_info_flags | (uint_len >> 8)), static_cast<uint8_t>(uint_len));
}

void program(Device &d, const uint8_t *pkt)
{
    uint32_t addr = load_be32(pkt + cmd_addr_offset);
    uint16_t len = load_be16(pkt + cmd_length_offset);
    // All checks come before the first cell is touched, so a rejected program leaves the flash as
    // it was. A zero length is refused here but not in read.
    if (len == 0 || len > chunk_bytes || addr + len > flash_bytes)
        return reject(d, "program: bad address or length");
    if (!chunk_info_states(pkt, len))
        return reject(d, "program: bad chunk info");
    // The reply keeps the done status that take put there, so the loss shows only when the flash
    // is read back.
    if (d.program_lost)
        return fire(d, FaultKind::programs_nothing);
    for (uint32_t i = 0; i < len; i++) {
        uint8_t &cell = d.flash[addr + i];
        // NOR programming only clears bits; a bit that would have to rise
        // shows the tool programmed over bytes it did not erase.
        if ((pkt[cmd_data_offset + i] & ~cell) != 0)
            d.program_conflicts++;
        // A cell at 0xFF given 0x3C becomes 0x3C; a cell at 0xF0 given 0x0F counts one conflict
        // and ends at 0x00.
        cell &= pkt[cmd_data_offset + i];
    }
}

void read(Device &d, const uint8_t *pkt)
{
    uint32_t addr = load_be32(pkt + cmd_addr_offset);
    uint16_t len = load_be16(pkt + cmd_length_offset);
    if (len > chunk_bytes || addr + len > flash_bytes)
        return reject(d, "read: bad address or length");
    if (!chunk_info_states(pkt, len))
        return reject(d, "read: bad chunk info");
    uint32_t stated = len;
    // answer_length overrides the true length with any value and wins over short_answer, which
    // applies only when it is below the length asked: for a 256-byte read, 100 is stated as 100,
    // while 300 changes nothing and is not counted.
    if (d.answer_length >= 0) {
        stated = static_cast<uint32_t>(d.answer_length);
        fire(d, FaultKind::answer_length);
    } else if (d.short_answer >= 0 && static_cast<uint32_t>(d.short_answer) < len) {
        stated = static_cast<uint32_t>(d.short_answer);
        fire(d, FaultKind::short_answer);
    }
    memcpy(d.reply.data() + reply_header_offset, pkt, cmd_header_bytes);
    store_be16(d.reply.data() + reply_length_offset, static_cast<uint16_t>(stated));
    // The stated length may exceed the request, so the copy is also held to the room in the answer
    // and to the flash left after addr.
    uint32_t carried = std::min({stated, answer_data_max_bytes, flash_bytes - addr});
    memcpy(d.reply.data() + reply_data_offset, d.flash.data() + addr, carried);
    int bad = d.corrupt_addr;
    // Only the reply is altered, never the flash. With addr 0x100 and a fault at 0x105, the lowest
    // bit of data byte 5 flips.
    if (bad >= 0 && static_cast<uint32_t>(bad) >= addr && static_cast<uint32_t>(bad) < addr + carried) {
        d.reply[reply_data_offset + (static_cast<uint32_t>(bad) - addr)] ^= 0x01;
        fire(d, FaultKind::corrupt_read);
    }
}

// A fault's page, when this is the first erase of the sector that holds it.
Fault *page_this_erase_leaves(uint32_t base)
{
    for (Fault &f : model().faults) {
        uint32_t at = static_cast<uint32_t>(f.value);
        // Requiring fired to be 0 makes each fault spoil a single erase, so erasing the same
        // sector again clears it fully.
        if (f.kind == FaultKind::erase_leaves_page && f.fired == 0 && f.value >= 0 && at >= base &&
            at < base + sector_bytes) {
            // This kind does not go through arm, so both counters are updated here.
            f.seen++;
            f.fired++;
            return &f;
        }
    }
    return nullptr;
}

// A NOR sector erase that does not reach every cell: the page it leaves
// keeps what it held.
void erase_sector_cells(Device &d, uint32_t base)
{
    Fault *left = page_this_erase_leaves(base);
    // Rounds down to the page start, 0x1234 to 0x1200 with 256-byte pages. With no fault, page 0
    // is copied but not put back. The copy must be taken before the fill.
    uint32_t page = left != nullptr ? static_cast<uint32_t>(left->value) & ~(chunk_bytes - 1) : 0;
    std::vector<uint8_t> kept(d.flash.begin() + page, d.flash.begin() + page + chunk_bytes);
    std::fill(d.flash.begin() + base, d.flash.begin() + base + sector_bytes, 0xFF);
    if (left != nullptr)
        std::copy(kept.begin(), kept.end(), d.flash.begin() + page);
}

void erase(Device &d, const uint8_t *pkt, Cmd cmd)
{
    uint32_t addr = load_be32(pkt + cmd_addr_offset);
    if (!chunk_info_is(pkt, erase_info_low, erase_info_high) || load_be16(pkt + cmd_length_offset) != 0)
        return reject(d, "erase: bad chunk info or length");
    // A chip erase ignores the address, so it returns before the range check.
    if (cmd == Cmd::chip_erase)
        return std::fill(d.flash.begin(), d.flash.end(), 0xFF);
    if (addr >= flash_bytes)
        return reject(d, "erase: bad address");
    // An address anywhere in a sector erases all of it: 0x1080 clears the sector at 0x1000.
    erase_sector_cells(d, addr & ~(sector_bytes - 1));
}

void take(Device &d, const uint8_t *pkt, Cmd cmd)
{
    // Set even for a command that is then rejected, so that polls deliver its failed status
    // instead of timing out.
    d.pending = true;
    d.pending_cmd = cmd;
    d.commands.push_back(cmd);
    // The handlers write into this buffer, so it is sized and marked done first; reject then
    // overwrites the status.
    d.reply.assign(packet_bytes, 0);
    d.reply[0] = status_done;
    switch (cmd) {
    case Cmd::program: return program(d, pkt);
    case Cmd::read: return read(d, pkt);
    case Cmd::sector_erase:
    case Cmd::chip_erase: return erase(d, pkt, cmd);
    case Cmd::init_qr:
        if (pkt[254] != 'S' || pkt[255] != 'T')
            reject(d, "init: bad QR packet");
        return;
    case Cmd::init: return;
    default: return reject(d, "unknown command");
    }
}

int get_len(Device &d, uint8_t *data)
{
    // The first length query opens an exchange, the second ends its send stage.
    d.in_send = !d.in_send;
    // Opening an exchange drops the previous command's reply and lets the next SET_CUR arm faults
    // afresh. The toggle relies on two queries per exchange.
    if (d.in_send) {
        d.armed = false;
        d.pending = false;
    }
    // The length reply is little-endian, as USB's own fields are.
    data[0] = packet_bytes & 0xFF;
    data[1] = packet_bytes >> 8;
    return len_reply_bytes;
}

int set_cur(Device &d, const uint8_t *data)
{
    // Protocol breaches are recorded for the test, but the command is still carried out.
    if (!d.in_send)
        d.protocol_errors.push_back("command outside an exchange");
    Cmd cmd = decode(data);
    if (!d.armed)
        arm(d, cmd);
    if (d.pending)
        d.protocol_errors.push_back("command sent again after it was taken");
    if (gone_at(d, cmd))
        return d.gone_error;
    // A failed send returns before take, so it has no effect on the flash and sending again is no
    // protocol error.
    if (use(d, FaultKind::send_fails, d.send_fail_left))
        return armed_error(d, FaultKind::send_fails, LIBUSB_ERROR_TIMEOUT);
    take(d, data, cmd);
    // A short send still has its full effect; only the count returned is reduced.
    return d.send_short_bytes >= 0 ? d.send_short_bytes : packet_bytes;
}

int get_cur(Device &d, uint8_t *data)
{
    if (d.in_send)
        d.protocol_errors.push_back("poll before the send stage ended");
    // An empty reply over a buffer that still holds a done status: a host that
    // reads the status byte of an empty reply takes it for an answer.
    if (use(d, FaultKind::zero_length_poll, d.zero_left)) {
        data[0] = status_done;
        return 0;
    }
    if (use(d, FaultKind::poll_fails, d.poll_fail_left))
        return armed_error(d, FaultKind::poll_fails, LIBUSB_ERROR_TIMEOUT);
    // The faults above can strike without a command taken; those below need one. With garbage at 2
    // and busy at 3, the polls give two garbage replies, three busy ones, then the real reply.
    if (!d.pending)
        return LIBUSB_ERROR_TIMEOUT;
    if (use(d, FaultKind::garbage_status, d.garbage_left)) {
        memset(data, 0, packet_bytes);
        data[0] = status_garbage;
        return packet_bytes;
    }
    // Not a counter: once set, it answers every poll that gets this far in the exchange, so the
    // real reply is not delivered.
    if (d.odd_status >= 0) {
        fire(d, FaultKind::odd_status);
        memset(data, 0, packet_bytes);
        data[0] = static_cast<uint8_t>(d.odd_status);
        return packet_bytes;
    }
    if (use(d, FaultKind::busy, d.busy_left)) {
        memset(data, 0, packet_bytes);
        data[0] = status_busy;
        return packet_bytes;
    }
    // The whole packet is copied even when a smaller count is returned below. The command stays
    // pending, so another poll gets the same reply.
    memcpy(data, d.reply.data(), packet_bytes);
    // Truncation affects reads alone and is tried before short_reply, which applies to any
    // command.
    if (d.pending_cmd == Cmd::read && d.reply_count >= 0) {
        fire(d, FaultKind::reply_truncated);
        return std::min<int>(d.reply_count, static_cast<int>(packet_bytes));
    }
    if (d.short_reply_count >= 0) {
        fire(d, FaultKind::short_reply);
        return std::min<int>(d.short_reply_count, static_cast<int>(packet_bytes));
    }
    return packet_bytes;
}

}  // namespace

// Works on the raw packet without take's checks or a reply, so it bounds the length and addresses
// itself. A 256-byte program writes its first 128 bytes, and a sector erase clears the lower half.
// Other commands, chip erase included, change nothing.
void cut_short(Device &d, const uint8_t *pkt)
{
    uint32_t addr = load_be32(pkt + cmd_addr_offset);
    Cmd cmd = decode(pkt);
    if (cmd == Cmd::program) {
        uint32_t len = std::min<uint32_t>(load_be16(pkt + cmd_length_offset), chunk_bytes);
        for (uint32_t i = 0; i < len / 2 && addr + i < flash_bytes; i++)
            d.flash[addr + i] &= pkt[cmd_data_offset + i];
    } else if (cmd == Cmd::sector_erase && addr < flash_bytes) {
        uint32_t base = addr & ~(sector_bytes - 1);
        std::fill(d.flash.begin() + base, d.flash.begin() + base + sector_bytes / 2, 0xFF);
    }
}

int flash_transfer(Device &d, uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint8_t *data,
                   uint16_t length)
{
    // A request must match in every field, direction and length included; anything else, a null
    // buffer too, is recorded and answered with a pipe error.
    bool addressed = value == selector_value && index == unit_index && data != nullptr;
    if (addressed && rt == class_in && req == GET_LEN && length == len_reply_bytes)
        return get_len(d, data);
    if (addressed && rt == class_out && req == SET_CUR && length == packet_bytes)
        return set_cur(d, data);
    if (addressed && rt == class_in && req == GET_CUR && length == packet_bytes)
        return get_cur(d, data);
    d.protocol_errors.push_back("flash: unexpected request");
    return LIBUSB_ERROR_PIPE;
}

}  // namespace sim
