// Every device fault at every stage of a run, through the whole tool: what it
// prints, how it exits, what it sends after the fault, how long it may take on
// the virtual clock, and what the flash holds afterwards.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>

#include "ledger/say.h"
#include "device/usb_connection.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;
using sim::Cmd;
using sim::Fault;
using sim::FaultKind;
using harness::Seq;
constexpr int forever = sim::forever;

// The tool's budgets, and the merged image's layout.
using wire::erase_settle_ms;
using wire::exchange_budget_ms;
using wire::polls_max;
using wire::reenumerate_wait_ms;
using wire::send_attempts_max;
using wire::app_offset;
using wire::chunk_bytes;
using wire::flash_part_offset;
using wire::sector_bytes;
constexpr uint32_t app_addr = wire::app_flash_addr;

// The merged image: a bootloader and 1000 bytes of application. Written whole
// it fills 29672 bytes of flash: 8 sectors, 116 chunks, the last of 232 bytes.
constexpr uint32_t app_bytes = 1000;
constexpr uint32_t image_bytes = app_offset + app_bytes;
constexpr int check_reads = sector_bytes / chunk_bytes;  // the bootloader check's reads of sector 0
// With sector 0 alike, the check reads the rest of the bootloader too.
constexpr int kept_check_reads = app_addr / chunk_bytes;
// 154 chunks of the boot program and the start request.
constexpr uint32_t boot_writes = (wire::boot_program_bytes + wire::boot_chunk_bytes - 1) / wire::boot_chunk_bytes + 1;
static_assert(boot_writes == 155);
constexpr uint32_t old_firmware_bytes = 0x10000;         // an earlier firmware, in flash from 0

struct Plan {
    uint32_t file_pos, addr, size;
    bool whole;  // the bootloader is written too
    uint32_t sectors() const { return (size >> 12) + 1; }
    uint32_t chunks() const { return (size + chunk_bytes - 1) / chunk_bytes; }
    uint32_t erased_end() const { return addr + sectors() * sector_bytes; }
};
const Plan whole_image{flash_part_offset, 0, image_bytes - flash_part_offset, true};
const Plan app_only{app_offset, app_addr, app_bytes, false};

enum class Outcome {
    ok,              // written and verified, status 0
    ok_whole_image,  // the bootloader check misread, so everything was written: still verified
    no_device,       // no device in a flash identity: the re-plug line
    fallback_fails,  // the fallback identity's first-sector erase failed
    check_fails,     // the bootloader check could not read sector 0
    erase_fails,
    write_fails,
    read_fails,  // the read-back
    verify_fails,
};

enum class Stage { boot, fallback, init, status, check, erase, program, read_back, program_app, read_back_app };

struct StageInfo {
    const char *name;
    uint16_t pid;           // the identity the device is found in
    bool kept;              // the image's bootloader is in flash already
    std::vector<Cmd> cmds;  // what the stage sends
    int nth;                // the matching command the fault is aimed at
    int at;                 // that command's place in its stage, from 1
    Outcome fails_as;       // when that command fails
};

const StageInfo &info(Stage s)
{
    static const StageInfo table[] = {  // in the order of Stage
        {"boot", sim::boot_pid, false, {Cmd::boot_write}, 50, 50, Outcome::no_device},
        {"fallback", sim::fallback_pid, false, {Cmd::sector_erase}, 1, 1, Outcome::fallback_fails},
        {"init", sim::flash_pid, false, {Cmd::init_qr, Cmd::init}, 1, 1, Outcome::ok},
        {"status", sim::flash_pid, false, {Cmd::status_signal}, 1, 1, Outcome::ok},
        {"check", sim::flash_pid, true, {Cmd::read}, 5, 5, Outcome::check_fails},
        {"erase", sim::flash_pid, false, {Cmd::sector_erase}, 3, 3, Outcome::erase_fails},
        {"program", sim::flash_pid, false, {Cmd::program}, 50, 50, Outcome::write_fails},
        {"read_back", sim::flash_pid, false, {Cmd::read}, check_reads + 20, 20, Outcome::read_fails},
        {"program_app", sim::flash_pid, true, {Cmd::program}, 2, 2, Outcome::write_fails},
        {"read_back_app", sim::flash_pid, true, {Cmd::read}, kept_check_reads + 2, 2, Outcome::read_fails},
    };
    return table[static_cast<int>(s)];
}

enum class Inject {
    error_once,        // the first send and the first poll fail with error value
    error_always,      // every send and poll (boot write, status signal) fails with error value
    sends_fail,        // value sends fail
    busy,              // value busy replies (forever: never done)
    odd_status,        // every reply carries status byte value
    garbage_once,      // one reply with status 0xA5
    zero_polls,        // value polls of 0 bytes
    short_poll,        // the done reply is its status byte alone
    answer_length,     // read answers state value data bytes
    reply_cut,         // read replies carry value bytes in all
    short_answers,     // read answers carry at most value data bytes, from the stage on
    corrupt,           // the byte at flash address value reads back with bit 0 flipped
    programs_nothing,  // programs are acknowledged and lost
    gone,              // every transfer fails from the stage's command on
    start_fails,       // the start request stalls
    never_returns,     // after the start request
    returns_at_1000ms, // the last moment the tool still finds it
    ctx_fails,         // libusb_init fails at the open of the stage's identity, once or value
};

struct Cell {
    Stage stage;
    Inject inject;
    int value;
    Outcome outcome;
    std::string name = "";
};

std::string error_name(int e)
{
    switch (e) {
    case LIBUSB_ERROR_PIPE: return "pipe";
    case LIBUSB_ERROR_TIMEOUT: return "timeout";
    case LIBUSB_ERROR_IO: return "io";
    case LIBUSB_ERROR_OVERFLOW: return "overflow";
    case LIBUSB_ERROR_NO_DEVICE: return "no_device";
    }
    return "error" + std::to_string(-e);
}

std::string cell_name(const Cell &c)
{
    static const char *names[] = {"error_once", "error_always",  "sends_fail", "busy",         "status",
                                  "garbage_once", "zero_polls", "short_poll", "answer_length", "reply_of",
                                  "short_answers", "corrupt", "programs_nothing", "gone", "start_fails",
                                  "never_returns", "returns_at_1000ms", "libusb_init_fails"};
    static_assert(std::size(names) == static_cast<size_t>(Inject::ctx_fails) + 1);
    std::string n = std::string(info(c.stage).name) + "_" + names[static_cast<int>(c.inject)];
    char b[16];
    switch (c.inject) {
    case Inject::error_once:
    case Inject::error_always: return n + "_" + error_name(c.value);
    case Inject::odd_status:
    case Inject::corrupt: snprintf(b, sizeof b, "_%02X", c.value); return n + b;
    case Inject::sends_fail:
    case Inject::busy:
    case Inject::zero_polls:
    case Inject::answer_length:
    case Inject::reply_cut:
    case Inject::short_answers:
    case Inject::ctx_fails: return n + "_" + (c.value == forever ? "forever" : std::to_string(c.value));
    default: return n;
    }
}

// The reads the bootloader check makes before the stage's own commands.
int check_reads_before(Stage s)
{
    return info(s).kept ? kept_check_reads : check_reads;
}

// The libusb_init calls of a run are those of the boot, flash and fallback opens.
int open_number(Stage s)
{
    return s == Stage::boot ? 1 : s == Stage::fallback ? 3 : 2;
}

std::vector<Fault> faults_for(const Cell &c)
{
    const StageInfo &s = info(c.stage);
    std::vector<Fault> out;
    auto each = [&](FaultKind kind, int value, int nth, int times, int error = 0) {
        for (Cmd cmd : s.cmds)
            out.push_back(Fault{.kind = kind, .cmd = cmd, .value = value, .nth = nth, .times = times, .error = error});
    };
    bool once = c.inject == Inject::error_once;
    switch (c.inject) {
    case Inject::error_once:
    case Inject::error_always:
        if (c.stage == Stage::boot)
            each(FaultKind::boot_write_fails, forever, s.nth, once ? 1 : forever, c.value);
        else if (c.stage == Stage::status)
            each(FaultKind::set_feature_fails, forever, s.nth, once ? 1 : forever, c.value);
        else {
            each(FaultKind::send_fails, once ? 1 : forever, s.nth, once ? 1 : forever, c.value);
            each(FaultKind::poll_fails, once ? 1 : forever, s.nth, once ? 1 : forever, c.value);
        }
        break;
    case Inject::sends_fail: each(FaultKind::send_fails, c.value, s.nth, 1); break;
    case Inject::busy: each(FaultKind::busy, c.value, s.nth, 1); break;
    case Inject::odd_status: each(FaultKind::odd_status, c.value, s.nth, 1); break;
    case Inject::garbage_once: each(FaultKind::garbage_status, 1, s.nth, 1); break;
    case Inject::zero_polls: each(FaultKind::zero_length_poll, c.value, s.nth, 1); break;
    case Inject::short_poll: each(FaultKind::short_reply, 1, s.nth, 1); break;
    case Inject::answer_length: each(FaultKind::answer_length, c.value, s.nth, 1); break;
    case Inject::reply_cut: each(FaultKind::reply_truncated, c.value, s.nth, 1); break;
    // From the check's first read on, or from the read-back's.
    case Inject::short_answers:
        each(FaultKind::short_answer, c.value, c.stage == Stage::check ? 1 : check_reads_before(c.stage) + 1, forever);
        break;
    // Aimed by address: in the check at its first read only, in the read-back
    // at whichever read carries the address.
    case Inject::corrupt:
        if (c.stage == Stage::check)
            each(FaultKind::corrupt_read, c.value, 1, 1);
        else
            each(FaultKind::corrupt_read, c.value, check_reads_before(c.stage) + 1, forever);
        break;
    case Inject::programs_nothing: each(FaultKind::programs_nothing, forever, 1, forever); break;
    case Inject::gone: out.push_back({FaultKind::device_gone, s.cmds[0], forever, s.nth, 1}); break;
    case Inject::start_fails:
        out.push_back({.kind = FaultKind::boot_write_fails,
                       .cmd = Cmd::boot_write,
                       .nth = static_cast<int>(boot_writes),
                       .times = 1,
                       .error = LIBUSB_ERROR_PIPE});
        break;
    case Inject::never_returns: out.push_back({FaultKind::never_returns}); break;
    case Inject::returns_at_1000ms: break;
    case Inject::ctx_fails:
        out.push_back({FaultKind::init_fails, Cmd::any, forever, open_number(c.stage), c.value});
        break;
    }
    return out;
}

// How often each fault must have fired where the count is the point: the
// budgets' edges.
int fired_exactly(const Cell &c)
{
    if (c.inject == Inject::sends_fail)
        return std::min<int>(c.value, send_attempts_max);
    if (c.inject == Inject::busy)
        return c.value == forever ? static_cast<int>(polls_max) : std::min<int>(c.value, polls_max);
    return -1;
}

// The library starts that failed on every try: each printed "flash ctx err".
int failed_starts(const Cell &c)
{
    if (c.inject != Inject::ctx_fails)
        return 0;
    return c.value == forever ? 3 : c.value / library_start_tries;
}

// The pauses between the tries of the library's starts, all before the first exchange.
uint64_t start_pauses_ms(const Cell &c)
{
    if (c.inject != Inject::ctx_fails)
        return 0;
    int failed_tries = c.value == forever ? 3 * library_start_tries : c.value;
    return static_cast<uint64_t>(failed_tries - failed_starts(c)) * library_start_pause_ms;
}

// What the device is sent, as harness::attempts() lists it.
using namespace harness::table_words;

// What the device sees and what the tool prints, stage by stage.
const std::string init_line = texts::init;
const std::string replug = texts::replug;
const std::string read_err_twice = std::string(texts::read_err) + texts::read_err;
const std::string sector_0_kept = texts::sector_0_not_erased;

std::string erase_progress(uint32_t sectors, uint32_t upto)
{
    std::string s;
    for (uint32_t i = 0; i < upto; i++)
        s += texts::erase_at(static_cast<int>((i + 1) * 100 / sectors));
    return s + "\n";
}

std::string write_progress(const Plan &p, uint32_t chunks)
{
    std::string s;
    for (uint32_t k = 0; k < chunks; k++)
        s += texts::write_at(static_cast<int>(k * chunk_bytes * 100 / p.size + 1));
    return s;
}

struct Expect {
    std::string out;
    int status;
    Seq attempts;
};

Plan plan_of(const Cell &c)
{
    return info(c.stage).kept && c.outcome != Outcome::ok_whole_image ? app_only : whole_image;
}

// Answers to the check's reads and to the read-back's, in data bytes.
std::pair<uint32_t, uint32_t> answer_bytes(const Cell &c)
{
    if (c.inject != Inject::short_answers)
        return {chunk_bytes, chunk_bytes};
    return {c.stage == Stage::check ? static_cast<uint32_t>(c.value) : chunk_bytes, static_cast<uint32_t>(c.value)};
}

Expect expected(const Cell &c)
{
    const StageInfo &s = info(c.stage);
    Plan p = plan_of(c);
    auto [check_answer, back_answer] = answer_bytes(c);
    bool fallback = s.pid == sim::fallback_pid;
    std::string out = fallback ? erase_progress(1, 1) : "";
    Seq sent = fallback ? Seq{"erase 00000000"} : Seq{};
    Seq before_erase = prepare + reads(0, sector_bytes, check_answer);
    if (!p.whole)
        before_erase = before_erase + reads(sector_bytes, app_addr - sector_bytes, check_answer);
    Seq erased = before_erase + erases(p.addr, p.sectors());
    Seq programmed = erased + payload_programs(p.addr, p.size);
    std::string written = init_line + erase_progress(p.sectors(), p.sectors()) + write_progress(p, p.chunks()) +
                          "\n" + texts::verify_step;
    // After a failed whole-image write, sector 0 is erased again; of a device
    // gone from the bus it cannot be, and the tool says so.
    std::string again = p.whole ? erase_progress(1, 1) + (c.inject == Inject::gone ? sector_0_kept : "") : "";
    Seq again_sent = p.whole ? Seq{"erase 00000000"} : Seq{};
    uint32_t at = static_cast<uint32_t>(s.at);
    switch (c.outcome) {
    case Outcome::ok:
    case Outcome::ok_whole_image:
        return {out + written + texts::success, 0,
                sent + programmed + reads(p.addr, p.size, back_answer) + Seq{"feat 0100"}};
    case Outcome::no_device: {
        std::string ctx;
        for (int i = 0; c.inject == Inject::ctx_fails && i < failed_starts(c); i++)
            ctx += texts::ctx_err;
        return {ctx + replug, 255, {}};
    }
    case Outcome::fallback_fails: return {out + texts::replug_fallback, 255, sent};
    case Outcome::check_fails: {
        uint32_t failed = c.stage == Stage::check ? at : 1;  // else the device is gone before it
        return {out + init_line + read_err_twice, 255, sent + prepare + reads(0, failed * chunk_bytes)};
    }
    case Outcome::erase_fails:
        return {out + init_line + erase_progress(p.sectors(), at), 255, sent + before_erase + erases(p.addr, at)};
    case Outcome::write_fails:
        return {out + init_line + erase_progress(p.sectors(), p.sectors()) + write_progress(p, at) +
                    texts::write_err + again,
                255, sent + erased + harness::first(payload_programs(p.addr, p.size), at) + again_sent};
    case Outcome::read_fails:
        return {out + written + read_err_twice + again, 255,
                sent + programmed + reads(p.addr, at * chunk_bytes) + again_sent};
    case Outcome::verify_fails:
        return {out + written + texts::verify_failed + again, 255,
                sent + programmed + reads(p.addr, p.size) + again_sent};
    }
    return {};
}

// What a fault does to a run, whatever stage it is aimed at; the outcome
// follows from the effect and the stage.
enum class Effect {
    recovers,       // the run succeeds
    fails,          // the run fails as the stage's command failing makes it
    fails_reading,  // fails where the stage reads, recovers elsewhere
    silences,       // the device answers nothing from here on: fails, and a
                    // stage whose results are ignored fails at the check after it
    whole_image,    // the bootloader check misreads: the whole image is written
    verify_fails,
    no_device,
};

Outcome outcome_of(Effect e, Stage s)
{
    Outcome fails = info(s).fails_as;
    switch (e) {
    case Effect::recovers: return Outcome::ok;
    case Effect::fails: return fails;
    case Effect::fails_reading: return info(s).cmds[0] == Cmd::read ? fails : Outcome::ok;
    case Effect::silences: return fails == Outcome::ok ? Outcome::check_fails : fails;
    case Effect::whole_image: return Outcome::ok_whole_image;
    case Effect::verify_fails: return Outcome::verify_fails;
    case Effect::no_device: return Outcome::no_device;
    }
    return Outcome::ok;
}

// One row of the fault axis: a fault at each of its strengths, aimed at each
// of its stages.
struct FaultRow {
    Inject inject;
    std::vector<std::pair<int, Effect>> values;
    std::vector<Stage> stages;
};

std::vector<Stage> operator+(std::vector<Stage> a, const std::vector<Stage> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::pair<int, Effect>> each_error(Effect e)
{
    std::vector<std::pair<int, Effect>> out;
    for (int error : {LIBUSB_ERROR_PIPE, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_IO, LIBUSB_ERROR_OVERFLOW,
                      LIBUSB_ERROR_NO_DEVICE})
        out.push_back({error, e});
    return out;
}

// The last, partial chunk of the whole image's read-back: flash 29440 to 29671.
constexpr int last_chunk = static_cast<int>((image_bytes - flash_part_offset - 1) / chunk_bytes * chunk_bytes);
constexpr int last_byte = static_cast<int>(image_bytes - flash_part_offset - 1);

std::vector<FaultRow> fault_axis()
{
    using I = Inject;
    using E = Effect;
    using S = Stage;
    // The stages that send flash commands through the command exchange, and
    // those whose sends are boot writes or status signals.
    const std::vector<Stage> exchange = {S::fallback, S::init, S::check, S::erase, S::program, S::read_back};
    const std::vector<Stage> reads = {S::check, S::read_back};
    const std::vector<Stage> other_sends = {S::boot, S::status};
    return {
        // The boot download's and the status signals' results are not examined.
        {I::error_once, each_error(E::recovers), other_sends + exchange},
        {I::error_always, each_error(E::fails), other_sends + exchange},
        {I::sends_fail, {{21, E::recovers}, {22, E::fails}}, exchange},
        {I::busy, {{20, E::recovers}, {21, E::fails}, {forever, E::fails}}, exchange},
        {I::odd_status, {{0x00, E::fails}, {0x54, E::fails}, {0x57, E::fails}, {0x7F, E::fails}, {0xFF, E::fails}},
         exchange},
        {I::garbage_once, {{0, E::recovers}}, exchange},
        {I::zero_polls, {{1, E::recovers}, {forever, E::fails}}, exchange},
        // A status byte is all a status reply needs; a read reply without its answer is a failed read.
        {I::short_poll, {{1, E::fails_reading}}, exchange},
        {I::gone, {{0, E::silences}}, other_sends + exchange},
        {I::short_answers, {{100, E::recovers}}, reads},
        // More than asked, more than a 384-byte reply holds, nothing.
        {I::answer_length, {{300, E::fails}, {400, E::fails}, {0, E::fails}}, reads},
        {I::reply_cut, {{17 + 100, E::fails}}, reads},  // more than the reply carries
        {I::start_fails, {{0, E::no_device}}, {S::boot}},
        {I::never_returns, {{0, E::no_device}}, {S::boot}},
        {I::returns_at_1000ms, {{0, E::recovers}}, {S::boot}},
        // Each start of the library is tried library_start_tries times.
        {I::ctx_fails, {{1, E::recovers}, {library_start_tries, E::no_device}, {forever, E::no_device}}, {S::boot}},
        {I::ctx_fails, {{library_start_tries, E::no_device}}, {S::fallback, S::init}},  // init: at the flash identity's open
        // A misread sector 0 no longer matches: the whole image is written, correctly.
        {I::corrupt, {{0x00, E::whole_image}}, {S::check}},
        {I::corrupt, {{last_chunk, E::verify_fails}, {(last_chunk + last_byte) / 2, E::verify_fails},
                      {last_byte, E::verify_fails}},
         {S::read_back}},
        {I::programs_nothing, {{0, E::verify_fails}}, {S::program, S::program_app}},
        // With the bootloader in place, nothing below 0x7000 is touched whatever fails.
        {I::busy, {{forever, E::fails}}, {S::program_app}},
        {I::gone, {{0, E::silences}}, {S::program_app, S::read_back_app}},
        {I::answer_length, {{0, E::fails}}, {S::read_back_app}},
        {I::corrupt, {{static_cast<int>(app_addr + app_bytes - 1), E::verify_fails}}, {S::read_back_app}},
    };
}

// The matrix: every row of the fault axis at each of its stages and strengths.
std::vector<Cell> cells()
{
    std::vector<Cell> all;
    for (const FaultRow &row : fault_axis()) {
        for (Stage s : row.stages) {
            for (auto [value, effect] : row.values)
                all.push_back({s, row.inject, value, outcome_of(effect, s)});
        }
    }
    for (Cell &c : all)
        c.name = cell_name(c);
    return all;
}

// Runs one cell of the matrix: a device in the stage's identity, its flash as
// an earlier firmware left it, the cell's faults, and the tool on the image.
class MatrixRun : public ToolTest {
protected:
    struct CellRun {
        Run run;
        std::vector<uint8_t> image;
        std::vector<uint8_t> flash_before;
    };

    CellRun run_cell(const Cell &c, std::vector<std::string> options = {})
    {
        const StageInfo &s = info(c.stage);
        CellRun out{{}, images::merged(image_bytes), {}};
        sim::attach(s.pid);
        if (c.inject == Inject::returns_at_1000ms)
            dev().reenumerate_ms = reenumerate_wait_ms;
        prepare_flash(out.image, s.kept);
        out.flash_before = dev().flash;
        for (const auto &f : faults_for(c))
            sim::inject(f);
        options.insert(options.end(), {"--result", record_path(), write_file("fw.bin", out.image)});
        out.run = run(options);
        return out;
    }


    // Flash as an earlier firmware left it; with the bootloader kept, sector 0
    // to 0x6FFF hold this image's own.
    void prepare_flash(const std::vector<uint8_t> &img, bool kept)
    {
        auto old = images::flash_part(images::merged(flash_part_offset + old_firmware_bytes, 7));
        std::copy(old.begin(), old.end(), dev().flash.begin());
        if (kept) {
            auto part = images::flash_part(img);
            std::copy_n(part.begin(), app_addr, dev().flash.begin());
        }
    }

    // Erases and programs stay inside the region being written, and sector 0.
    static void expect_inside(const Plan &p, const Seq &sent)
    {
        for (const auto &s : sent) {
            unsigned addr = 0, len = 0;
            if (sscanf(s.c_str(), "erase %8X", &addr) == 1) {
                bool in_region = addr >= p.addr && addr < p.erased_end() && addr % sector_bytes == 0;
                EXPECT_TRUE(in_region || addr == 0) << s;
            } else if (sscanf(s.c_str(), "program %8X+%u", &addr, &len) == 2) {
                EXPECT_TRUE(addr >= p.addr && addr + len <= p.addr + p.size) << s;
            }
        }
    }

    // Each exchange, from its first length query to the next one's, within its
    // budget; the whole run within the sum of them.
    static void expect_within_budgets(bool boot, uint64_t start_pauses)
    {
        uint64_t exchanges = 0, spent = 0;
        bool in_send = false;
        uint64_t before_first = 0;
        for (const auto &e : sim::model().log) {
            if (e.kind == sim::Event::pause) {
                (exchanges == 0 ? before_first : spent) += e.pause_ms;
            } else if (sim::is_length_query(e)) {
                in_send = !in_send;
                if (!in_send)
                    continue;
                if (exchanges++ > 0) {
                    EXPECT_LE(spent, exchange_budget_ms + erase_settle_ms) << "exchange " << exchanges - 1;
                }
                spent = 0;
            }
        }
        EXPECT_LE(spent, exchange_budget_ms + erase_settle_ms) << "last exchange";
        EXPECT_EQ(before_first, (boot ? reenumerate_wait_ms : 0) + start_pauses);
        EXPECT_LE(sim::model().now_ms, exchanges * (exchange_budget_ms + erase_settle_ms) +
                                           (boot ? reenumerate_wait_ms : 0) + start_pauses);
    }

    // What the flash holds, as the messages say.
    void expect_flash(const Cell &c, const Plan &p, const std::vector<uint8_t> &before,
                      const std::vector<uint8_t> &img)
    {
        const auto &f = dev().flash;
        auto part = images::flash_part(img);
        auto image_at = [&](uint32_t a) { return a - p.addr < p.size ? part[a] : uint8_t{0xFF}; };
        uint32_t bad = 0, first_bad = 0;
        auto expect = [&](uint32_t a, bool ok) {
            if (!ok && bad++ == 0)
                first_bad = a;
        };
        uint32_t end = p.erased_end();
        uint32_t failed_sector = p.addr + (static_cast<uint32_t>(info(c.stage).at) - 1) * sector_bytes;
        for (uint32_t a = 0; a < sim::flash_bytes; a++) {
            bool in_region = a >= p.addr && a < end;
            bool erased_or_old = f[a] == 0xFF || f[a] == before[a];
            switch (c.outcome) {
            case Outcome::ok:
            case Outcome::ok_whole_image: expect(a, f[a] == (in_region ? image_at(a) : before[a])); break;
            case Outcome::no_device:
            case Outcome::check_fails: expect(a, f[a] == before[a]); break;
            case Outcome::fallback_fails: expect(a, a < sector_bytes ? erased_or_old : f[a] == before[a]); break;
            case Outcome::erase_fails:
                if (in_region && a < failed_sector)
                    expect(a, f[a] == 0xFF);
                else if (in_region && a < failed_sector + sector_bytes)
                    expect(a, erased_or_old);
                else
                    expect(a, f[a] == before[a]);
                break;
            default:
                if (p.whole && a < sector_bytes && c.inject != Inject::gone)
                    expect(a, f[a] == 0xFF);
                else if (in_region)
                    expect(a, f[a] == 0xFF || f[a] == image_at(a));
                else
                    expect(a, f[a] == before[a]);
            }
        }
        EXPECT_EQ(bad, 0u) << "flash bytes not as expected, the first at " << harness::hex8(first_bad);
    }

};

// The record's class of each outcome's failure.
nlohmann::ordered_json failure_of(Outcome o)
{
    switch (o) {
    case Outcome::ok:
    case Outcome::ok_whole_image: return nullptr;
    case Outcome::no_device: return "no_device";
    case Outcome::fallback_fails:
    case Outcome::erase_fails: return "erase_failed";
    case Outcome::check_fails:
    case Outcome::read_fails: return "read_failed";
    case Outcome::write_fails: return "write_failed";
    case Outcome::verify_fails: return "verify_mismatch";
    }
    return "no such outcome";
}

class FaultMatrix : public MatrixRun, public testing::WithParamInterface<Cell> {
protected:
    // The record against the model: refused when no command reached the
    // device; untouched exactly when no erase or program did (sent, if not
    // taken: an unanswered one may have been done); holds_image only over a
    // flash that holds the image, and always after a success; unknown only
    // when sector 0 could not be erased again. A device left otherwise is
    // repaired by the next run.
    void expect_record_of_the_model(const Cell &c, const Run &r, const std::vector<uint8_t> &img)
    {
        auto rec = harness::take_record(record_path());
        EXPECT_EQ(rec["failure"], failure_of(c.outcome));
        // A mismatch gives the checksum of the bytes written, and another.
        nlohmann::ordered_json crc_expected = nullptr;
        if (c.outcome == Outcome::verify_fails) {
            Plan p = plan_of(c);
            char text[9];
            snprintf(text, sizeof text, "%08x", images::jamcrc(img.data() + p.file_pos, p.size));
            crc_expected = text;
        }
        EXPECT_EQ(rec["crc32_expected"], crc_expected);
        EXPECT_EQ(rec["crc32_read"].is_string(), crc_expected.is_string());
        if (crc_expected.is_string()) {
            EXPECT_NE(rec["crc32_read"], crc_expected);
        }
        Seq sent = harness::attempts();
        auto any = [&](std::initializer_list<const char *> kinds) {
            return std::any_of(sent.begin(), sent.end(), [&](const std::string &s) {
                return std::any_of(kinds.begin(), kinds.end(), [&](const char *k) { return s.starts_with(k); });
            });
        };
        bool commanded = any({"init", "read", "erase", "program"});
        bool changed = any({"erase", "program"});
        EXPECT_EQ(rec["exit"], r.status);
        EXPECT_EQ(rec["result"], r.status == 0 ? "ok" : commanded ? "failed" : "refused");
        EXPECT_EQ(rec["verdict"], harness::last_line(r.out));
        bool holds = images::image_differs_at(dev().flash, img) < 0;
        std::string state = rec.value("device_state", "");
        if (!changed)
            EXPECT_EQ(state, "untouched");
        else if (r.status == 0)
            EXPECT_EQ(state, "holds_image");
        else
            EXPECT_EQ(state, r.out.find(sector_0_kept) != std::string::npos ? "unknown" : "incomplete");
        if (state == "holds_image") {
            EXPECT_TRUE(holds) << "the record says holds_image over a flash that differs";
        }
        if (state == "incomplete" || state == "unknown") {
            next_world(dev().pid, dev().flash);
            Run again = run(write_file("fw.bin", img));
            EXPECT_EQ(again.status, 0) << again.out;
            EXPECT_LT(images::image_differs_at(dev().flash, img), 0) << "the next run did not repair it";
        }
    }

    // Success is claimed only for a flash that holds the image's every byte.
    void expect_success_only_with_the_image(int status, const std::vector<uint8_t> &img)
    {
        auto part = images::flash_part(img);
        if (status == 0) {
            EXPECT_TRUE(std::equal(part.begin(), part.end(), dev().flash.begin()));
        }
    }
};

TEST_P(FaultMatrix, EndsAsItsMessagesSay)
{
    const Cell &c = GetParam();
    auto [r, img, before] = run_cell(c);
    Expect e = expected(c);
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.status, e.status);
    Seq sent = harness::attempts();
    EXPECT_EQ(sent, e.attempts);
    expect_inside(plan_of(c), sent);
    bool boot_download = c.stage == Stage::boot && failed_starts(c) == 0;
    expect_within_budgets(boot_download, start_pauses_ms(c));
    expect_flash(c, plan_of(c), before, img);
    expect_success_only_with_the_image(r.status, img);
    if (c.stage == Stage::boot) {
        auto t = harness::transfers();
        uint32_t boot = static_cast<uint32_t>(
            std::count_if(t.begin(), t.end(), [](const sim::Event &ev) { return ev.request_type == sim::vendor_out; }));
        EXPECT_EQ(boot, boot_download ? boot_writes : 0) << "the whole download and the start request";
    }
    if (c.inject == Inject::returns_at_1000ms) {
        EXPECT_EQ(dev().appears_at_ms, reenumerate_wait_ms);
    }
    for (const auto &f : sim::model().faults) {
        EXPECT_GT(f.fired, 0) << "a fault that never fired: " << static_cast<int>(f.kind) << " on "
                              << sim::cmd_name(f.cmd);
        if (fired_exactly(c) >= 0) {
            EXPECT_EQ(f.fired, fired_exactly(c)) << sim::cmd_name(f.cmd);
        }
    }
    // Last: a device left incomplete is given to a next run in a new world.
    expect_record_of_the_model(c, r, img);
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, testing::ValuesIn(cells()),
                         [](const auto &info) { return info.param.name; });

// The ledger's last line is a run's verdict: for every failure the matrix
// reaches, the record gives the last line the run printed, as the ledger
// noted it on its way out, and standard output ends with that line; a
// refused run's last event gives it too. A failed run's event says where it
// failed instead, for a device that leaves mid-erase prints no line.
TEST_F(MatrixRun, EveryFailureIsReportedByTheLastLineItPrinted)
{
    std::string events_path = dir + "/events.jsonl";
    int refused = 0, failed = 0;
    for (const Cell &c : cells()) {
        if (failure_of(c.outcome).is_null())
            continue;
        SCOPED_TRACE(c.name);
        sim::reset();
        fake_libusb::reset();
        int fd = open(events_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        Run r = run_cell(c, {"--progress-fd", std::to_string(fd)}).run;
        close(fd);
        expect_sound();
        std::string said = said_last_line();
        EXPECT_EQ(said, harness::last_line(r.out));
        nlohmann::ordered_json rec = harness::take_record(record_path());
        EXPECT_EQ(rec["verdict"], said);
        std::ifstream events(events_path);
        std::string line, last;
        while (std::getline(events, line))
            last = line;
        nlohmann::ordered_json end = nlohmann::ordered_json::parse(last, nullptr, false);
        EXPECT_EQ(end["event"], "result");
        EXPECT_EQ(end["result"], rec["result"]);
        if (rec["result"] == "refused") {
            refused++;
            EXPECT_EQ(end["failure"], said);
        } else {
            failed++;
            std::string where = end["phase"].is_string() ? end["phase"].get<std::string>() + " failed" : "failed";
            EXPECT_TRUE(end["failure"].is_string() && end["failure"].get<std::string>().starts_with(where)) << end;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(failed, 0);
}

// A few cells written out by hand, output and flash, so that what the matrix
// computes for its cells is checked against something other than itself.
enum class Holds { erased, image, earlier_firmware };

struct Region {
    uint32_t from, to;  // flash addresses, to exclusive
    Holds holds;
};

struct PinnedCell {
    std::string name;  // of a cell in the matrix
    std::string out;
    int status;
    std::vector<Region> flash;  // from 0 to the end of the flash
    std::optional<Seq> attempts = std::nullopt;  // where short enough to write out
};

const std::string app_written = std::string(texts::init) + texts::erase_one + texts::write_1000 + texts::verify_step;
const std::string replug_line = texts::replug;

std::vector<PinnedCell> pinned_cells()
{
    using H = Holds;
    // Flash 0x10000 on was erased before the run, in every cell.
    const Region erased_above_old = {0x10000, 0x100000, H::erased};
    return {
        {"check_error_once_pipe",
         app_written + texts::success,
         0,
         {{0, 0x73E8, H::image}, {0x73E8, 0x8000, H::erased}, {0x8000, 0x10000, H::earlier_firmware},
          erased_above_old}},
        {"check_error_always_pipe",
         init_line + read_err_twice,
         255,
         {{0, 0x7000, H::image}, {0x7000, 0x10000, H::earlier_firmware}, erased_above_old},
         Seq{"feat 0000", "init_qr", "init 00", "init 1C", "feat 0000", "read 00000000+256", "read 00000100+256",
             "read 00000200+256", "read 00000300+256", "read 00000400+256"}},
        {"erase_busy_forever",
         init_line + texts::steps("erase", {12, 25, 37}) + "\n",
         255,
         {{0, 0x3000, H::erased}, {0x3000, 0x10000, H::earlier_firmware}, erased_above_old}},
        {"program_app_busy_forever",
         init_line + texts::erase_one + texts::first_steps(texts::write_1000, 2) + texts::write_err,
         255,
         {{0, 0x7200, H::image}, {0x7200, 0x8000, H::erased}, {0x8000, 0x10000, H::earlier_firmware},
          erased_above_old}},
        {"read_back_app_corrupt_73E7",
         app_written + texts::verify_failed,
         255,
         {{0, 0x73E8, H::image}, {0x73E8, 0x8000, H::erased}, {0x8000, 0x10000, H::earlier_firmware},
          erased_above_old}},
        {"fallback_error_always_timeout", texts::fallback_erase + std::string(texts::replug_fallback),
         255,
         {{0, 0x10000, H::earlier_firmware}, erased_above_old},
         Seq{"erase 00000000"}},
        {"boot_never_returns", replug_line, 255, {{0, 0x10000, H::earlier_firmware}, erased_above_old}, Seq{}},
    };
}

Cell cell_named(const std::string &name)
{
    for (const Cell &c : cells()) {
        if (c.name == name)
            return c;
    }
    ADD_FAILURE() << "no cell " << name;
    return {};
}

class PinnedCells : public MatrixRun, public testing::WithParamInterface<PinnedCell> {};

TEST_P(PinnedCells, EndAsWrittenOutByHand)
{
    const PinnedCell &p = GetParam();
    Cell c = cell_named(p.name);
    Expect e = expected(c);
    EXPECT_EQ(e.out, p.out) << "what the matrix expects";
    EXPECT_EQ(e.status, p.status) << "what the matrix expects";
    if (p.attempts) {
        EXPECT_EQ(e.attempts, *p.attempts) << "what the matrix expects";
    }
    auto [r, img, before] = run_cell(c);
    EXPECT_EQ(r.out, p.out);
    EXPECT_EQ(r.status, p.status);
    if (p.attempts) {
        EXPECT_EQ(harness::attempts(), *p.attempts);
    }
    auto part = images::flash_part(img);
    auto earlier = images::flash_part(images::merged(flash_part_offset + old_firmware_bytes, 7));
    ASSERT_EQ(p.flash.back().to, sim::flash_bytes);
    uint32_t at = 0;
    for (const Region &g : p.flash) {
        ASSERT_EQ(g.from, at) << "regions leave a gap";
        for (at = g.from; at < g.to; at++) {
            uint8_t want = g.holds == Holds::image ? part[at] : g.holds == Holds::earlier_firmware ? earlier[at] : 0xFF;
            if (dev().flash[at] != want) {
                ADD_FAILURE() << "flash " << harness::hex8(at) << " is " << harness::hex(&dev().flash[at], 1)
                              << ", expected " << harness::hex(&want, 1);
                break;
            }
        }
        at = g.to;
    }
}

INSTANTIATE_TEST_SUITE_P(ByHand, PinnedCells, testing::ValuesIn(pinned_cells()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
