// A real signal to the real binary under umockdev, at the moments an operator
// may press Ctrl-C or a station may end the tool: during the boot download,
// the erase, programming before sector 0 and during it, and the read-back.
// The exchange under way ends, the tool says so in its one line and dies of
// the signal, the flash keeps the promise sector 0 makes, and the next run
// repairs it. A signal the caller had the tool start with ignored is no stop.
#include <algorithm>
#include <csignal>

#include "fixture.h"

namespace e2e_test {
namespace {

using e2e_test::PrintTo;

const std::string erase_head = std::string(texts::init) + texts::erase_two;

// The progress lines of the first n chunks of the test image.
std::string progress(int n)
{
    return texts::first_steps(texts::write_4224, n);
}

// The device's transfers, counted as the model counts them (boot identity
// included). A healthy exchange is four: GET_LEN, SET_CUR, GET_LEN, GET_CUR.
constexpr uint32_t exchange_transfers = 4;
// Of a whole-image update in flash identity: status signal 1, three init
// exchanges, status signal 1, sixteen reads of sector 0; then two erases and
// seventeen programs.
constexpr uint32_t before_erases = 1 + 3 * exchange_transfers + 1 + 16 * exchange_transfers;
constexpr uint32_t before_programs = before_erases + 2 * exchange_transfers;
constexpr uint32_t before_read_back = before_programs + 17 * exchange_transfers;
// 154 writes of the boot program and the start request.
constexpr uint32_t boot_transfers = 155;

// The transfer that carries the command of the nth exchange after `before`.
constexpr uint32_t send_of(uint32_t before, uint32_t nth)
{
    return before + (nth - 1) * exchange_transfers + 2;
}

// The flash an older firmware left: what the image goes over.
std::vector<uint8_t> older_firmware()
{
    auto old = images::flash_part(images::merged(e2e::flash_part_offset + 0x3000, 7));
    old.resize(sim::flash_bytes, 0xFF);
    return old;
}

// How a stopped run leaves the flash.
enum class Left { untouched, sector_0_blank };

struct StopCase {
    const char *name;
    uint16_t pid;
    int sig;
    uint32_t at;           // the device's transfer during which the signal comes
    sim::Cmd cmd;          // what that transfer carries
    std::string out;       // the run's output when the signal comes
    Left left;
};

class Stopped : public EndToEnd {
protected:
    sim::Device &dev() { return sim::model().devices.back(); }

    // A command packet of this kind sent at transfer number k of the device.
    static testing::AssertionResult carries(uint32_t k, sim::Cmd cmd)
    {
        const auto &log = sim::model().log;
        if (k == 0 || k > log.size())
            return testing::AssertionFailure() << "no transfer " << k;
        const sim::Event &e = log[k - 1];
        bool is = cmd == sim::Cmd::boot_write ? e.pid == sim::boot_pid && e.request_type == 0x40
                                              : sim::is_command_send(e) && e.data.size() >= 16 &&
                                                    sim::decode(e.data.data()) == cmd;
        if (is)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "transfer " << k << " does not carry " << sim::cmd_name(cmd);
    }

    // Every exchange begun got its done reply: the tool cut none in half.
    static void expect_whole_exchanges()
    {
        bool in_send = false, done = true;
        for (const sim::Event &e : sim::model().log) {
            if (sim::is_length_query(e)) {
                in_send = !in_send;
                if (in_send) {
                    EXPECT_TRUE(done) << "an exchange was cut in half";
                    done = false;
                }
            } else if (sim::is_poll(e) && e.result >= 1 && !e.data.empty() && e.data[0] == 0x56) {
                done = true;
            }
        }
        EXPECT_TRUE(!in_send && done) << "the last exchange was cut in half";
    }

    // The flash a stopped run left, in a device plugged in again in the
    // identity it was left in, updated by a run with nothing in its way.
    void expect_next_run_repairs()
    {
        std::vector<uint8_t> flash = dev().flash;
        uint16_t pid = dev().pid;
        dev().attached = false;
        sim::model().faults.clear();
        sim::attach(pid).flash = flash;
        e2e::Run again = run();
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_TRUE(again.out.ends_with(success)) << again.out;
        EXPECT_EQ(images::image_differs_at(dev().flash, image), -1);
        expect_sound(dev());
    }
};

class StopBySignal : public Stopped, public testing::WithParamInterface<StopCase> {};

TEST_P(StopBySignal, EndsByTheSignalAndTheNextRunRepairs)
{
    const StopCase &c = GetParam();
    make_image(e2e::flash_part_offset + payload_bytes);
    const std::vector<uint8_t> start = older_firmware();
    sim::attach(c.pid).flash = start;
    sim::inject({.kind = sim::FaultKind::signal_at, .value = static_cast<int>(c.at), .signo = c.sig});

    e2e::Run r = run();

    EXPECT_EQ(r.out, c.out + texts::after_stop(c.out, texts::update_interrupted));
    EXPECT_EQ(r.killed_by, c.sig);
    EXPECT_TRUE(carries(c.at, c.cmd));
    EXPECT_EQ(sim::model().faults[0].fired, 1);
    expect_whole_exchanges();
    expect_sound(dev());
    EXPECT_EQ(images::bootloader_broken_at(dev().flash, image), -1);
    if (c.left == Left::untouched) {
        EXPECT_TRUE(same_flash(dev().flash, start));
    } else {
        EXPECT_TRUE(std::all_of(dev().flash.begin(), dev().flash.begin() + sim::sector_bytes,
                                [](uint8_t b) { return b == 0xFF; }));
    }
    // A boot program cut short is never started.
    if (c.pid == sim::boot_pid) {
        EXPECT_FALSE(dev().started);
        EXPECT_LT(dev().boot_bytes_written, e2e::boot_program_bytes);
    }
    expect_next_run_repairs();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StopBySignal,
    testing::Values(
        // The 77th of the boot program's 154 writes: no more, no start request.
        StopCase{"boot_download", sim::boot_pid, SIGINT, 77, sim::Cmd::boot_write, "", Left::untouched},
        // Sector 0 erased, sector 1 not: the tool stops before the second erase.
        StopCase{"erase", sim::flash_pid, SIGTERM, send_of(before_erases, 1), sim::Cmd::sector_erase,
                 texts::init + texts::first_steps(texts::erase_two, 1), Left::sector_0_blank},
        // The one chunk past sector 0 goes first; sector 0 is then erased
        // again, quietly: no write error, no erase line.
        StopCase{"programming_before_sector_0", sim::flash_pid, SIGHUP, send_of(before_programs, 1),
                 sim::Cmd::program, erase_head + progress(1), Left::sector_0_blank},
        // Sector 0's fifth chunk: a sector 0 in part must not stay.
        StopCase{"programming_sector_0", sim::flash_pid, SIGINT, send_of(before_programs, 6), sim::Cmd::program,
                 erase_head + progress(6), Left::sector_0_blank},
        // The third read of the read-back: an unverified sector 0 is erased
        // again. The reads the stop kept back are no read errors.
        StopCase{"read_back", sim::flash_pid, SIGTERM, send_of(before_read_back, 3), sim::Cmd::read, update_head,
                 Left::sector_0_blank}),
    case_name);

// Ctrl-C twice, 50 ms apart, while sector 0 is programmed: the second ends
// the tool at once, in the middle of its exchange and with no line. Sector 0
// programmed last keeps even that safe for the next run.
TEST_F(Stopped, ASecondSignalEndsTheToolAtOnce)
{
    make_image(e2e::flash_part_offset + payload_bytes);
    sim::attach(sim::flash_pid).flash = older_firmware();
    // The fifth chunk of sector 0 is sent, then its reply is polled after the pause.
    const uint32_t first = send_of(before_programs, 6), second = first + 2;
    sim::inject({.kind = sim::FaultKind::signal_at, .value = static_cast<int>(first), .signo = SIGINT});
    sim::inject({.kind = sim::FaultKind::signal_at, .value = static_cast<int>(second), .signo = SIGINT});

    e2e::Run r = run();

    EXPECT_EQ(r.out, erase_head + progress(6));
    EXPECT_EQ(r.killed_by, SIGINT);
    EXPECT_TRUE(carries(first, sim::Cmd::program));
    // A run that failed before its first transfer has no last one to look at.
    ASSERT_FALSE(sim::model().log.empty()) << r.out;
    EXPECT_TRUE(sim::is_poll(sim::model().log.back()));
    EXPECT_EQ(sim::model().log.size(), second) << "a transfer after the second signal";
    expect_sound(dev());
    EXPECT_EQ(images::bootloader_broken_at(dev().flash, image), -1);
    expect_next_run_repairs();
}

struct IgnoredCase {
    const char *name;
    uint16_t pid;
    std::vector<int> ignored;  // when the tool starts
    int sig;                   // sent while sector 0 is programmed
};

class SignalIgnoredAtStart : public Stopped, public testing::WithParamInterface<IgnoredCase> {};

// nohup, or a script's background job: what the caller ignored the tool
// leaves ignored, through the boot download and the return, and the update
// ends as if nothing had come; a signal not ignored still stops it.
TEST_P(SignalIgnoredAtStart, StaysIgnoredAndTheUpdateFinishes)
{
    const IgnoredCase &c = GetParam();
    make_image(e2e::flash_part_offset + payload_bytes);
    const std::vector<uint8_t> blank = sim::attach(c.pid).flash;
    const uint32_t at = (c.pid == sim::boot_pid ? boot_transfers : 0) + send_of(before_programs, 6);
    sim::inject({.kind = sim::FaultKind::signal_at, .value = static_cast<int>(at), .signo = c.sig});
    e2e::RunOptions opt;
    opt.ignored = c.ignored;

    e2e::Run r = run(opt);

    EXPECT_TRUE(carries(at, sim::Cmd::program));
    EXPECT_EQ(sim::model().faults[0].fired, 1);
    expect_sound(dev());
    if (std::find(c.ignored.begin(), c.ignored.end(), c.sig) == c.ignored.end()) {
        const std::string before = erase_head + progress(6);
        EXPECT_EQ(r.out, before + texts::after_stop(before, texts::update_interrupted));
        EXPECT_EQ(r.killed_by, c.sig);
        return;
    }
    EXPECT_EQ(r.out, std::string(update_head) + success);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_flash(dev().flash, flashed(blank, e2e::flash_part_offset)));
}

INSTANTIATE_TEST_SUITE_P(
    Callers, SignalIgnoredAtStart,
    testing::Values(IgnoredCase{"sighup_under_nohup", sim::boot_pid, {SIGHUP}, SIGHUP},
                    IgnoredCase{"sigint_in_a_background_job", sim::flash_pid, {SIGINT}, SIGINT},
                    IgnoredCase{"sigterm_not_ignored", sim::flash_pid, {SIGINT, SIGHUP}, SIGTERM}),
    case_name);

// A run killed in the middle of a transfer leaves the emulation's node to
// the next run of the same device, unplugged or not: the next run opens the
// same node, answered by the same server, and updates the device. A server
// that kept the killed run's URBs under the next client's name answered it
// with a transfer of the dead process, and the next run waited for good.
TEST_F(Stopped, AKilledRunLeavesTheSameNodeToTheNext)
{
    make_image(e2e::flash_part_offset + payload_bytes);
    sim::attach(sim::flash_pid).flash = older_firmware();
    for (uint32_t nth : {1u, 6u}) {
        SCOPED_TRACE("killed at program " + std::to_string(nth));
        sim::model().faults.clear();
        sim::model().log.clear();
        // At the poll that ends the exchange: the device has answered, and
        // is as ready for the next run as after a whole one.
        sim::inject({.kind = sim::FaultKind::signal_at,
                     .value = static_cast<int>(dev().transfers + send_of(before_programs, nth) + 2),
                     .signo = SIGKILL});
        e2e::Run killed = testbed.run({image_path});
        EXPECT_EQ(killed.killed_by, SIGKILL);
        sim::model().faults.clear();
        e2e::Run again = run();

        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_TRUE(again.out.ends_with(success)) << again.out;
    }
    EXPECT_EQ(images::image_differs_at(dev().flash, image), -1);
    EXPECT_EQ(testbed.opens(0), 4);
}

}  // namespace
}  // namespace e2e_test
