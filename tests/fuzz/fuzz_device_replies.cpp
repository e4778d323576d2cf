// Fuzz target: the tool's read and write paths against a device that may answer
// anything, its every transfer result and reply byte taken from the input.

// No reply may crash the tool, move bytes outside the caller's buffer, make a
// call return outside its contract, or keep the tool working without end.
//
// Input: one byte picking the operation (its top bit set: the device sticks
// on its last reply when the script runs out, rather than go away), a 32-bit
// address and a 16-bit length (both most significant byte first), then the
// device's script (see tests/sim_world/sim_script.cpp for its encoding).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "check.h"
#include "device/command_exchange.h"
#include "device/flash_erase.h"
#include "device/flash_rw.h"
#include "device/usb_connection.h"
#include "fake_libusb.h"
#include "firmware/bootloader_check.h"
#include "firmware/update.h"
#include "fuzz_support.h"
#include "script_harness.h"

namespace {

constexpr uint32_t header_size_bytes = 7;
constexpr uint8_t header_stuck_bit = 0x80;      // in the operation byte: the device sticks at the end
constexpr uint32_t read_mem_max_bytes = 8192;   // two sectors and then some
constexpr uint32_t len_beyond_chunk_bytes = 2;  // lengths past the largest, which the tool must refuse
constexpr uint32_t erase_max_sectors = 8;
constexpr uint32_t guard_size_bytes = 64;
constexpr uint8_t guard_byte = 0xA7;
constexpr uint8_t unread_byte = 0x3C;

// Where a reply carries what: status, then the 16-byte answer header whose
// bytes 11 and 12 state the data length, then the data.
// Where a command packet carries its type, address, length and data.
using namespace wire;

// The image that the update operation writes: a boot area and a short flash
// part, so that a script of a few KiB can take it all the way to the verify.
constexpr uint32_t image_flash_part_bytes = 700;
constexpr uint32_t image_size_bytes = flash_part_offset + image_flash_part_bytes;

enum Op : uint8_t {
    op_read_mem,
    op_read_buf,
    op_read_answer,
    op_read_2_buf,
    op_write_buf_2_flash,
    op_firm_write_buf,
    op_flash_erase,
    op_erase_sector,
    op_init_device,
    op_update,
    op_bootloader_check,
    op_no_connection,
    op_count,
};

bool all_are(const uint8_t *p, size_t n, uint8_t value)
{
    return std::all_of(p, p + n, [value](uint8_t b) { return b == value; });
}

// A caller's buffer of n bytes and guard bytes after it, allocated to the
// exact size so that the address sanitizer sees a step past the guard too.
struct Guarded {
    explicit Guarded(size_t n, uint8_t fill = unread_byte) : size(n), bytes(new uint8_t[n + guard_size_bytes])
    {
        memset(bytes.get(), fill, n);
        memset(bytes.get() + n, guard_byte, guard_size_bytes);
    }
    uint8_t *data() { return bytes.get(); }
    bool guard_intact() const { return all_are(bytes.get() + size, guard_size_bytes, guard_byte); }
    size_t size;
    std::unique_ptr<uint8_t[]> bytes;
};

struct Params {
    uint8_t op;
    uint32_t addr;
    uint16_t len;
};

// A fixed, non-trivial packet for the operations that send one.
void fill_packet(uint8_t *pkt, uint32_t seed)
{
    for (uint32_t i = 0; i < packet_bytes; i++)
        pkt[i] = static_cast<uint8_t>((seed >> (8 * (i % 4))) + i * 37);
}

const fuzz::MemFile *update_image = nullptr;
std::vector<uint8_t> update_image_bytes;

const scripted::DoneReply *only_done()
{
    const auto &done = scripted::done_replies();
    FUZZ_CHECK(done.size() <= 1, "one command drew more than one done reply");
    return done.empty() ? nullptr : &done[0];
}

// A done reply's stated data length, checked to be what it carried.
uint32_t stated_data(const scripted::DoneReply &d)
{
    FUZZ_CHECK(d.reply.size() >= reply_data_offset, "read data taken from a reply too short for a header");
    uint32_t stated = load_be16(d.reply.data() + reply_length_offset);
    FUZZ_CHECK(reply_data_offset + stated <= d.reply.size(), "read data taken beyond what the reply carried");
    return stated;
}

int check_read_mem(const Params &p)
{
    uint32_t size = 1 + p.len % read_mem_max_bytes;
    Guarded buf(size);
    int ret = firm_read_mem(buf.data(), p.addr, size);
    FUZZ_CHECK(ret == 0 || ret == -1, "firm_read_mem returned neither 0 nor -1");
    FUZZ_CHECK(buf.guard_intact(), "firm_read_mem wrote past the buffer");
    if (ret != 0)
        return ret;
    // Success: every byte came from a done reply to a read of its address,
    // in order, no chunk larger than asked or than the device may send.
    uint32_t next = 0;
    for (const auto &d : scripted::done_replies()) {
        FUZZ_CHECK(d.command.size() == packet_bytes && d.command[cmd_sub_offset] == sub_read,
                   "firm_read_mem took a reply to something other than a read");
        FUZZ_CHECK(load_be32(d.command.data() + cmd_addr_offset) == p.addr + next,
                   "a read asked for the wrong address");
        uint32_t ask = load_be16(d.command.data() + cmd_length_offset);
        FUZZ_CHECK(ask > 0 && ask <= chunk_bytes && ask <= size - next, "a read asked for a bad length");
        uint32_t stated = stated_data(d);
        FUZZ_CHECK(stated > 0 && stated <= ask, "a read answer was taken for more or less than asked");
        FUZZ_CHECK(memcmp(buf.data() + next, d.reply.data() + reply_data_offset, stated) == 0,
                   "the buffer does not hold what the device answered");
        next += stated;
    }
    FUZZ_CHECK(next == size, "firm_read_mem succeeded with bytes the device never sent");
    return ret;
}

int check_read_buf(const Params &p)
{
    uint16_t len = static_cast<uint16_t>(p.len % (chunk_bytes + len_beyond_chunk_bytes + 1));
    Guarded buf(len);
    int ret = firm_read_buf(buf.data(), p.addr, len);
    FUZZ_CHECK(buf.guard_intact(), "firm_read_buf wrote past the buffer");
    FUZZ_CHECK(ret >= -1 && ret <= static_cast<int>(len), "firm_read_buf returned more than asked");
    FUZZ_CHECK(len == 0 || ret != 0, "firm_read_buf returned no progress for a read of bytes");
    if (len > chunk_bytes)
        FUZZ_CHECK(ret == -1, "firm_read_buf took a length the device cannot serve");
    // A read of nothing may take any done reply: no byte is taken from it.
    if (ret <= 0)
        return ret;
    const scripted::DoneReply *d = only_done();
    FUZZ_CHECK(d != nullptr, "firm_read_buf succeeded with no done reply");
    FUZZ_CHECK(stated_data(*d) == static_cast<uint32_t>(ret), "firm_read_buf's count is not the answer's");
    FUZZ_CHECK(memcmp(buf.data(), d->reply.data() + reply_data_offset, static_cast<size_t>(ret)) == 0,
               "firm_read_buf's bytes are not the answer's");
    return ret;
}

int check_read_answer(const Params &p, bool as_2_buf)
{
    Guarded pkt(packet_bytes);
    fill_packet(pkt.data(), p.addr);
    std::vector<uint8_t> sent(pkt.data(), pkt.data() + packet_bytes);
    int ret = as_2_buf ? read_flash_2_buf(pkt.data()) : read_flash_answer(pkt.data());
    FUZZ_CHECK(pkt.guard_intact(), "a read answer was written past the packet");
    const scripted::DoneReply *d = only_done();
    if (ret < 0) {
        FUZZ_CHECK(ret == -1, "a failed read returned other than -1");
        FUZZ_CHECK(d == nullptr, "a read failed although the device gave a done reply");
        FUZZ_CHECK(memcmp(pkt.data(), sent.data(), packet_bytes) == 0, "a failed read changed the packet");
        return ret;
    }
    FUZZ_CHECK(d != nullptr, "a read succeeded with no done reply");
    FUZZ_CHECK(d->command == sent, "the command sent is not the caller's packet");
    size_t answer = d->reply.size() - 1;
    if (as_2_buf)
        FUZZ_CHECK(ret == 0, "read_flash_2_buf returned other than 0 on success");
    else
        FUZZ_CHECK(static_cast<size_t>(ret) == answer, "read_flash_answer's count is not the reply's");
    FUZZ_CHECK(memcmp(pkt.data(), d->reply.data() + 1, answer) == 0, "the answer is not the reply's");
    FUZZ_CHECK(all_are(pkt.data() + answer, packet_bytes - answer, 0), "the answer's fill is not zero");
    return ret;
}

// A status-direction command: -1 exactly when no done reply came, else that
// reply's count. Returns the done reply, if any, for a look at its command.
const scripted::DoneReply *check_status_command(int ret)
{
    const scripted::DoneReply *d = only_done();
    if (d == nullptr) {
        FUZZ_CHECK(ret == -1, "a command without a done reply did not fail");
        return nullptr;
    }
    FUZZ_CHECK(ret == static_cast<int>(d->reply.size()) && ret >= 1 && ret <= static_cast<int>(packet_bytes),
               "a command's result is not its done reply's count");
    FUZZ_CHECK(d->command.size() == packet_bytes, "a done reply to no command");
    return d;
}

int check_write_buf_2_flash(const Params &p)
{
    Guarded pkt(packet_bytes);
    fill_packet(pkt.data(), p.addr);
    std::vector<uint8_t> sent(pkt.data(), pkt.data() + packet_bytes);
    int ret = write_buf_2_flash(pkt.data());
    FUZZ_CHECK(pkt.guard_intact() && memcmp(pkt.data(), sent.data(), packet_bytes) == 0,
               "write_buf_2_flash changed its packet");
    if (const scripted::DoneReply *d = check_status_command(ret))
        FUZZ_CHECK(d->command == sent, "the command on the wire is not the caller's packet");
    return ret;
}

int check_firm_write_buf(const Params &p)
{
    uint32_t len = p.len % (chunk_bytes + len_beyond_chunk_bytes + 1);
    // Exactly len bytes: a read of one more is the address sanitizer's to see.
    std::unique_ptr<uint8_t[]> src(new uint8_t[len]);
    for (uint32_t i = 0; i < len; i++)
        src[i] = static_cast<uint8_t>(i * 7 + p.addr);
    int ret = firm_write_buf(src.get(), p.addr, len);
    if (len > chunk_bytes) {
        FUZZ_CHECK(ret == -1, "firm_write_buf took more than a page");
        return ret;
    }
    const scripted::DoneReply *d = only_done();
    if (d == nullptr) {
        FUZZ_CHECK(ret == -1, "a program without a done reply did not fail");
        return ret;
    }
    FUZZ_CHECK(ret == static_cast<int>(len), "firm_write_buf's result is not the length written");
    const uint8_t *cmd = d->command.data();
    FUZZ_CHECK(cmd[cmd_sub_offset] == sub_program && load_be32(cmd + cmd_addr_offset) == p.addr &&
                   load_be16(cmd + cmd_length_offset) == len,
               "the program command is not for the address and length asked");
    FUZZ_CHECK(memcmp(cmd + cmd_header_bytes, src.get(), len) == 0, "the program command does not carry the data");
    return ret;
}

int check_flash_erase(const Params &p)
{
    uint8_t option = static_cast<uint8_t>(p.len);
    int ret = flash_erase(p.addr, option);
    if (const scripted::DoneReply *d = check_status_command(ret)) {
        const uint8_t *cmd = d->command.data();
        FUZZ_CHECK(cmd[cmd_sub_offset] == option && load_be32(cmd + cmd_addr_offset) == p.addr,
                   "the erase command is not for the address and kind asked");
    }
    return ret;
}

int check_erase_sector(const Params &p)
{
    uint32_t sectors = 1 + p.len % erase_max_sectors;
    int ret = erase_sector(p.addr, sectors);
    const auto &done = scripted::done_replies();
    FUZZ_CHECK(ret == -1 || (ret >= 1 && ret <= static_cast<int>(packet_bytes)),
               "erase_sector returned outside its range");
    FUZZ_CHECK(done.size() <= sectors, "more sectors erased than asked");
    for (size_t i = 0; i < done.size(); i++) {
        const uint8_t *cmd = done[i].command.data();
        FUZZ_CHECK(cmd[cmd_sub_offset] == sub_sector_erase &&
                       load_be32(cmd + cmd_addr_offset) == static_cast<uint32_t>(p.addr + i * sector_bytes),
                   "a sector erase for the wrong address");
    }
    if (ret >= 0)
        FUZZ_CHECK(done.size() == sectors, "erase_sector succeeded without every sector done");
    return ret;
}

// The update claims success only if the device's read-back, after the last
// program, gave the image's flash part from where programming began.
int check_update()
{
    int ret = firm_write_file(update_image->path());
    FUZZ_CHECK(ret == 0 || ret == -1, "firm_write_file returned neither 0 nor -1");
    if (ret != 0)
        return ret;
    const auto &done = scripted::done_replies();
    size_t last_program = done.size();
    uint32_t start = UINT32_MAX;
    for (size_t i = 0; i < done.size(); i++) {
        const uint8_t *cmd = done[i].command.data();
        if (done[i].command.empty() || cmd[cmd_sub_offset] != sub_program)
            continue;
        uint32_t addr = load_be32(cmd + cmd_addr_offset);
        uint32_t len = load_be16(cmd + cmd_length_offset);
        FUZZ_CHECK(addr + len <= image_flash_part_bytes, "programmed past the image");
        const uint8_t *image_at = update_image_bytes.data() + flash_part_offset + addr;
        FUZZ_CHECK(memcmp(cmd + cmd_header_bytes, image_at, len) == 0,
                   "programmed bytes that are not the image's");
        start = std::min(start, addr);
        last_program = i;
    }
    FUZZ_CHECK(last_program < done.size(), "an update succeeded without programming");
    std::vector<int> read_back(image_flash_part_bytes, -1);
    for (size_t i = last_program + 1; i < done.size(); i++) {
        const uint8_t *cmd = done[i].command.data();
        if (done[i].command.empty() || cmd[cmd_sub_offset] != sub_read)
            continue;
        uint32_t addr = load_be32(cmd + cmd_addr_offset);
        uint32_t stated = stated_data(done[i]);
        for (uint32_t k = 0; k < stated && addr + k < image_flash_part_bytes; k++)
            read_back[addr + k] = done[i].reply[reply_data_offset + k];
    }
    for (uint32_t a = start; a < image_flash_part_bytes; a++)
        FUZZ_CHECK(read_back[a] == update_image_bytes[flash_part_offset + a],
                   "success claimed though the read-back differs from the image");
    return ret;
}

// The bootloader is taken to be in flash, and left unwritten, only if the
// device answered the reads of all of flash 0x0000 to 0x6FFF with the image's
// bootloader (bytes the image lacks as zeros), not of sector 0 alone.
int check_bootloader_check()
{
    constexpr uint32_t bootloader_bytes = app_flash_addr;
    int ret = is_bootloader_in(update_image_bytes.data(), static_cast<uint32_t>(update_image_bytes.size()));
    FUZZ_CHECK(ret >= -1 && ret <= 1, "is_bootloader_in returned neither -1, 0 nor 1");
    if (ret != 1)
        return ret;
    std::vector<uint8_t> bootloader(bootloader_bytes, 0);
    std::copy_n(update_image_bytes.begin() + flash_part_offset, image_flash_part_bytes, bootloader.begin());
    std::vector<int> answered(bootloader_bytes, -1);
    for (const auto &d : scripted::done_replies()) {
        const uint8_t *cmd = d.command.data();
        FUZZ_CHECK(!d.command.empty() && cmd[cmd_sub_offset] == sub_read,
                   "the bootloader check took a reply to something other than a read");
        uint32_t addr = load_be32(cmd + cmd_addr_offset);
        uint32_t stated = stated_data(d);
        for (uint32_t k = 0; k < stated && addr + k < bootloader_bytes; k++)
            answered[addr + k] = d.reply[reply_data_offset + k];
    }
    for (uint32_t a = 0; a < bootloader_bytes; a++)
        FUZZ_CHECK(answered[a] == bootloader[a], "the bootloader taken as in although flash 0x0000-0x6FFF differs");
    return ret;
}

// Without a connection nothing may reach the device and nothing may succeed.
int check_no_connection(const Params &p)
{
    flash_close();
    uint8_t pkt[packet_bytes] = {};
    uint8_t buf[chunk_bytes] = {};
    FUZZ_CHECK(firm_read_mem(buf, p.addr, sizeof buf) == -1, "firm_read_mem without a connection");
    FUZZ_CHECK(firm_read_buf(buf, p.addr, sizeof buf) == -1, "firm_read_buf without a connection");
    FUZZ_CHECK(read_flash_2_buf(pkt) == -1, "read_flash_2_buf without a connection");
    FUZZ_CHECK(write_buf_2_flash(pkt) == -1, "write_buf_2_flash without a connection");
    FUZZ_CHECK(firm_write_buf(buf, p.addr, sizeof buf) == -1, "firm_write_buf without a connection");
    FUZZ_CHECK(flash_erase(p.addr, sub_sector_erase) == -1, "flash_erase without a connection");
    FUZZ_CHECK(erase_sector(p.addr, 1) == -1, "erase_sector without a connection");
    FUZZ_CHECK(firm_write_file(update_image->path()) == -1, "firm_write_file without a connection");
    FUZZ_CHECK(scripted::transfers() == 0, "a transfer without a connection");
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_stdout();
    update_image_bytes.resize(image_size_bytes);
    for (uint32_t i = 0; i < image_size_bytes; i++)
        update_image_bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    fuzz::seal(update_image_bytes.data(), update_image_bytes.size());
    static fuzz::MemFile file;
    file.write(update_image_bytes.data(), update_image_bytes.size());
    update_image = &file;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < header_size_bytes)
        return -1;  // not worth keeping in the corpus
    Params p{static_cast<uint8_t>((data[0] & ~header_stuck_bit) % op_count), load_be32(data + 1), load_be16(data + 5)};
    sim::ScriptEnd end = (data[0] & header_stuck_bit) != 0 ? sim::ScriptEnd::stuck : sim::ScriptEnd::gone;
    scripted::start(data + header_size_bytes, size - header_size_bytes, end);
    FUZZ_CHECK(flash_open(sim::vendor_id, sim::flash_pid) == 0, "the scripted device did not open");
    scripted::forget();
    int ret = 0;
    switch (p.op) {
    case op_read_mem: ret = check_read_mem(p); break;
    case op_read_buf: ret = check_read_buf(p); break;
    case op_read_answer: ret = check_read_answer(p, false); break;
    case op_read_2_buf: ret = check_read_answer(p, true); break;
    case op_write_buf_2_flash: ret = check_write_buf_2_flash(p); break;
    case op_firm_write_buf: ret = check_firm_write_buf(p); break;
    case op_flash_erase: ret = check_flash_erase(p); break;
    case op_erase_sector: ret = check_erase_sector(p); break;
    case op_init_device:
        ret = init_device();
        FUZZ_CHECK(ret == 0, "init_device failed");
        break;
    case op_update: ret = check_update(); break;
    case op_bootloader_check: ret = check_bootloader_check(); break;
    case op_no_connection: ret = check_no_connection(p); break;
    default: break;
    }
    if (fuzz::verbose())
        fprintf(stderr, "op %u returned %d: %llu transfers, %llu done replies, %llu ms paused\n", p.op, ret,
                static_cast<unsigned long long>(scripted::transfers()),
                static_cast<unsigned long long>(scripted::done_replies().size()),
                static_cast<unsigned long long>(scripted::paused_ms()));
    FUZZ_CHECK(sim::model().misuse.empty(), "libusb misused");
    FUZZ_CHECK(fake_libusb::contexts_created() == 1, "a connection opened besides the harness's");
    flash_close();
    FUZZ_CHECK(!scripted::connection_open(), "the connection is still open after flash_close");
    FUZZ_CHECK(sim::model().misuse.empty(), "libusb misused");
    return 0;
}
