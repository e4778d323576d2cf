// The scripted device's harness: a fresh model per input, and the budgets the
// tool is held to as each transfer and pause is logged.

// That is: a tool that keeps talking to a device that is gone, or that waits
// in a loop. Misuse of the library the fake libusb records; the target checks
// that after each operation.
#include "script_harness.h"

#include "check.h"
#include "fake_libusb.h"

namespace {

using namespace wire;

// Once the script has run out, the device is gone (every transfer fails) or
// stuck (every transfer gets the last scripted result and reply again).
// Either way the tool's budgets end each command within a few dozen
// transfers; these limits are far above any count the tool can legitimately
// reach on a small input, and stop a tool that never gives up.
constexpr uint64_t transfers_after_end_gone_limit = 4096;
constexpr uint64_t transfers_after_end_stuck_limit = 1u << 17;
// The same request over and over: a command's sends or polls with no budget.
constexpr uint32_t same_request_streak_limit = 64;
// The budgets of one exchange, which opens and closes its send stage with a
// length query: 22 send attempts with a pause after each failed one but the
// last; then a pause, and 21 polls with a pause after each but at most the
// last; then the 50 ms that an erase of a run of sectors waits after each.
constexpr uint32_t sends_per_exchange_max = send_attempts_max;
constexpr uint32_t polls_per_exchange_max = polls_max;
constexpr uint32_t pauses_in_send_stage_max = send_attempts_max - 1;
constexpr uint32_t pauses_after_send_stage_max = 1 + polls_max + 1;
// Every pause of the tool follows a transfer; a run of pauses with no transfer
// between them is a wait that no reply can end.
constexpr uint32_t pauses_without_transfer_limit = 8;

struct Budget {
    uint16_t streak_request = 0;
    uint32_t streak = 0;
    uint32_t pauses_in_a_row = 0;
    // Since the last length query, and whether it opened a send stage.
    bool in_send_stage = false;
    uint32_t sends = 0;
    uint32_t polls = 0;
    uint32_t pauses = 0;
};
Budget budget;
std::vector<scripted::DoneReply> done;

const sim::Script &script()
{
    return sim::model().devices[0].script;
}

void watch_pause()
{
    budget.pauses_in_a_row++;
    budget.pauses++;
    FUZZ_CHECK(budget.pauses <= (budget.in_send_stage ? pauses_in_send_stage_max : pauses_after_send_stage_max),
               "the tool paused past an exchange's budget");
    FUZZ_CHECK(budget.pauses_in_a_row <= pauses_without_transfer_limit,
               "the tool pauses in a loop without a transfer");
}

// Holds each exchange to its budgets of sends, polls and pauses.
void count_against_budget(const sim::Event &e)
{
    if (sim::is_length_query(e)) {
        budget.in_send_stage = !budget.in_send_stage;
        budget.sends = budget.polls = budget.pauses = 0;
    } else if (sim::is_command_send(e)) {
        FUZZ_CHECK(budget.in_send_stage && ++budget.sends <= sends_per_exchange_max,
                   "a command sent outside its send stage or past its budget");
    } else if (sim::is_poll(e)) {
        FUZZ_CHECK(!budget.in_send_stage && ++budget.polls <= polls_per_exchange_max,
                   "a reply polled inside the send stage or past its budget");
    }
}

void watch_transfer(const sim::Event &e)
{
    budget.pauses_in_a_row = 0;
    uint16_t this_request = static_cast<uint16_t>((e.request_type << 8) | e.request);
    budget.streak = this_request == budget.streak_request ? budget.streak + 1 : 1;
    budget.streak_request = this_request;
    FUZZ_CHECK(budget.streak <= same_request_streak_limit, "the same request retried without a budget");
    count_against_budget(e);
    const sim::Script &s = script();
    if (s.end == sim::ScriptEnd::gone || !s.any_result)
        FUZZ_CHECK(s.transfers_after_end <= transfers_after_end_gone_limit,
                   "the tool keeps talking to a device that is gone");
    else
        FUZZ_CHECK(s.transfers_after_end <= transfers_after_end_stuck_limit,
                   "the tool keeps talking to a device stuck on one reply");
}

void watch(const sim::Event &e)
{
    if (e.kind == sim::Event::pause)
        watch_pause();
    else
        watch_transfer(e);
}

}  // namespace

namespace scripted {

// The model is made afresh once; later inputs keep its device, whose flash a
// script never touches, and start its script and the record anew: a new
// device's 1 MiB flash per input would cost more than the tool's work.
void start(const uint8_t *data, size_t size, sim::ScriptEnd end)
{
    sim::Model &m = sim::model();
    if (m.devices.size() != 1 || !m.devices[0].scripted) {
        sim::reset();
        sim::attach(sim::flash_pid);
        m.watch = watch;
    }
    m.log.clear();
    m.misuse.clear();
    m.now_ms = 0;
    fake_libusb::reset();
    budget = Budget{};
    sim::play_script(m.devices[0], data, size, end);
}

uint64_t transfers()
{
    uint64_t n = 0;
    for (const auto &e : sim::model().log)
        n += e.kind == sim::Event::transfer ? 1 : 0;
    return n;
}

uint64_t paused_ms()
{
    uint64_t ms = 0;
    for (const auto &e : sim::model().log)
        ms += e.kind == sim::Event::pause ? e.pause_ms : 0;
    return ms;
}

const std::vector<DoneReply> &done_replies()
{
    done.clear();
    std::vector<uint8_t> last_command;
    for (const auto &e : sim::model().log) {
        if (sim::is_command_send(e) && e.length == packet_bytes)
            last_command = e.data;
        if (sim::is_poll(e) && e.result >= 1 && e.data[0] == status_done)
            done.push_back({last_command, e.data});
    }
    return done;
}

void forget()
{
    sim::model().log.clear();
    sim::model().devices[0].script.transfers_after_end = 0;
}

bool connection_open()
{
    return fake_libusb::live_contexts() > 0 || fake_libusb::open_handles() > 0;
}

}  // namespace scripted
