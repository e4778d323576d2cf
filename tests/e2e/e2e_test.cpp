// The real zimflash on the real libusb against the simulated device under
// umockdev: whole updates from each identity, a missing device, a read-back
// that does not verify, and devices that stop answering half way.
#include <algorithm>
#include <cstring>

#include <libusb.h>

#include "fixture.h"

namespace e2e_test {
namespace {

using e2e_test::PrintTo;

constexpr const char *replug_msg = texts::replug;

int count_results(int result)
{
    return static_cast<int>(std::count_if(sim::model().log.begin(), sim::model().log.end(),
                                          [result](const sim::Event &e) { return e.result == result; }));
}

struct UpdateCase {
    const char *name;
    uint16_t pid;          // identity the device is attached in
    uint32_t seed_bytes;   // of the image's flash part, in flash beforehand
    uint32_t image_bytes;  // made by the testbed; 0: built, with a rest of payload_bytes - 4
    uint32_t flashed_from; // file offset from which the image lands in flash
    const char *before;    // printed before the update proper
    std::vector<sim::Fault> faults = {};
    int unanswered = 0;    // transfers the device lets time out
};

class Update : public EndToEnd, public testing::WithParamInterface<UpdateCase> {};

TEST_P(Update, WritesTheFlashPartAndReportsSuccess)
{
    const UpdateCase &c = GetParam();
    if (c.image_bytes == 0)
        build_image(payload_bytes - 4);
    else
        make_image(c.image_bytes);
    sim::Device &dev = sim::attach(c.pid);
    seed_flash(dev, c.seed_bytes);
    std::vector<uint8_t> want = flashed(dev.flash, c.flashed_from);
    for (const sim::Fault &f : c.faults)
        sim::inject(f);

    e2e::Run r = run(unpaced());

    EXPECT_EQ(r.out, std::string(c.before) + update_head + success);
    EXPECT_EQ(r.status, 0);
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(same_flash(d.flash, want));
    expect_sound(d);
    EXPECT_EQ(count_results(LIBUSB_ERROR_TIMEOUT), c.unanswered);
    for (const sim::Fault &f : sim::model().faults)
        EXPECT_GT(f.fired, 0) << "a fault that never fired";
    if (c.pid == sim::boot_pid) {
        EXPECT_TRUE(d.started);
        EXPECT_EQ(d.boot_bytes_written, e2e::boot_program_bytes);
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + e2e::boot_program_bytes, d.boot_mem.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Identities, Update,
    testing::Values(
        // The bootloader in flash is the image's own: only what follows it is written.
        UpdateCase{"flash_identity_bootloader_kept", sim::flash_pid, e2e::app_flash_addr, 0, e2e::app_offset, ""},
        UpdateCase{"flash_identity_blank_flash", sim::flash_pid, 0, e2e::flash_part_offset + payload_bytes,
                   e2e::flash_part_offset, ""},
        // A command the device does not take, and replies it is slow to
        // post, time out in the real libusb (the URB is discarded); the tool
        // sends and polls again and the update still goes through.
        UpdateCase{"flash_identity_transfers_time_out",
                   sim::flash_pid,
                   0,
                   e2e::flash_part_offset + payload_bytes,
                   e2e::flash_part_offset,
                   "",
                   {{sim::FaultKind::send_fails, sim::Cmd::program, 2, 3, 1},
                    {sim::FaultKind::poll_fails, sim::Cmd::read, 3, 20, 1}},
                   5},
        // 21 sends time out, the 22nd and last of the budget goes through.
        UpdateCase{"send_fails_21_times_then_works",
                   sim::flash_pid,
                   e2e::app_flash_addr,
                   0,
                   e2e::app_offset,
                   "",
                   {{sim::FaultKind::send_fails, sim::Cmd::program, 21, 3, 1}},
                   21},
        // Sector 0 already matches the image, so only the fallback identity's
        // erase ahead of the check has the tool write from flash 0; without it
        // the tool would look past 0x39000 of an image that ends before that.
        UpdateCase{"fallback_identity_erases_sector_0_first", sim::fallback_pid, 0x1000,
                   e2e::flash_part_offset + payload_bytes, e2e::flash_part_offset, texts::erase_one},
        // The boot program goes to memory, the device re-enumerates, then the update.
        UpdateCase{"boot_identity_then_flash_identity", sim::boot_pid, 0, e2e::flash_part_offset + payload_bytes,
                   e2e::flash_part_offset, ""},
        UpdateCase{"boot_identity_built_image_bootloader_kept", sim::boot_pid, e2e::app_flash_addr, 0,
                   e2e::app_offset, ""}),
    case_name);

// Both flash identities on the bus: the fallback is a second device here,
// and a device the tool has no business with is neither opened nor sent anything.
TEST_F(EndToEnd, BothFlashIdentitiesProgramsTheFlashIdentityOnly)
{
    make_image(e2e::flash_part_offset + payload_bytes);
    sim::attach(sim::fallback_pid);
    sim::attach(sim::flash_pid);
    std::vector<uint8_t> want = flashed(sim::model().devices[1].flash, e2e::flash_part_offset);

    e2e::Run r = run(unpaced());

    EXPECT_EQ(r.out, texts::found_mixed(2, testbed.port("1-2").c_str(), "flash") + update_head + success);
    EXPECT_EQ(r.status, 0);
    const sim::Device &fallback = sim::model().devices[0];
    const sim::Device &flash = sim::model().devices[1];
    EXPECT_TRUE(same_flash(flash.flash, want));
    expect_sound(flash);
    EXPECT_EQ(testbed.opens(1), 1);
    EXPECT_EQ(testbed.opens(0), 0);
    EXPECT_EQ(fallback.commands, std::vector<sim::Cmd>{});
    EXPECT_TRUE(std::all_of(fallback.flash.begin(), fallback.flash.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::none_of(sim::model().log.begin(), sim::model().log.end(),
                             [](const sim::Event &e) { return e.pid == sim::fallback_pid; }));
}

struct MissingCase {
    const char *name;
    std::vector<uint16_t> attached;
    std::vector<sim::Fault> faults;
};

class NoFlashIdentity : public EndToEnd, public testing::WithParamInterface<MissingCase> {};

TEST_P(NoFlashIdentity, AsksForAReplugAndFails)
{
    const MissingCase &c = GetParam();
    make_image(e2e::flash_part_offset + payload_bytes);
    for (uint16_t pid : c.attached)
        sim::attach(pid);
    for (const sim::Fault &f : c.faults)
        sim::inject(f);

    e2e::Run r = run();

    EXPECT_EQ(r.out, replug_msg);
    EXPECT_EQ(r.status, failed);
    for (const sim::Device &d : sim::model().devices) {
        expect_sound(d);
        EXPECT_EQ(d.commands, std::vector<sim::Cmd>{});
        // A boot device still got the whole boot program and the start request.
        EXPECT_TRUE(d.started);
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + e2e::boot_program_bytes, d.boot_mem.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoFlashIdentity,
                         testing::Values(MissingCase{"nothing_attached", {}, {}},
                                         MissingCase{"boot_device_never_returns",
                                                     {sim::boot_pid},
                                                     {{sim::FaultKind::never_returns}}}),
                         case_name);

struct VerifyCase {
    const char *name;
    uint32_t seed_bytes;
    uint32_t image_bytes;
    uint32_t flashed_from;
    const char *after;        // printed after the verify line
    bool sector_0_blanked;    // a bootloader that may be bad must not boot
};

class VerifyFailure : public EndToEnd, public testing::WithParamInterface<VerifyCase> {};

// The flash is written right; one bit read back is not.
TEST_P(VerifyFailure, FailsAndLeavesNoBootableBadBootloader)
{
    const VerifyCase &c = GetParam();
    make_image(c.image_bytes);
    sim::Device &dev = sim::attach(sim::flash_pid);
    seed_flash(dev, c.seed_bytes);
    std::vector<uint8_t> want = flashed(dev.flash, c.flashed_from);
    if (c.sector_0_blanked)
        std::fill_n(want.begin(), sim::sector_bytes, 0xFF);
    uint32_t bad = c.flashed_from - e2e::flash_part_offset + 0x800;
    sim::inject({sim::FaultKind::corrupt_read, sim::Cmd::read, static_cast<int>(bad)});

    e2e::Run r = run(unpaced());

    EXPECT_EQ(r.out, std::string(update_head) + texts::verify_failed + c.after);
    EXPECT_EQ(r.status, failed);
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(same_flash(d.flash, want));
    expect_sound(d);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyFailure,
    testing::Values(VerifyCase{"bootloader_written_is_erased_again", 0, e2e::flash_part_offset + payload_bytes,
                               e2e::flash_part_offset, texts::erase_one, true},
                    VerifyCase{"bootloader_kept_is_left_alone", e2e::app_flash_addr,
                               e2e::app_offset + payload_bytes, e2e::app_offset, "", false}),
    case_name);

// The device fails for good at the fifth program command of an update.
struct GoneCase {
    const char *name;
    bool bootloader_kept;
    std::vector<sim::Fault> faults;
    bool unplugged;     // pulled off the bus by the testbed
    std::string after;  // printed after the fifth progress line
    int failing_exchanges;
};

const std::string head_to_fifth_chunk =
    std::string(texts::init) + texts::erase_two + texts::first_steps(texts::write_4224, 5);

// Every exchange pauses 50 ms after its send, every erase 50 ms after it; an
// exchange that fails spends its whole budget: 21 pauses between sends, one
// after them and 21 between polls. The run is stopped at three times that.
std::chrono::milliseconds budget(int failing_exchanges)
{
    constexpr int exchanges_before = 3 + 16 + 2 + 4, erases_before = 2;
    constexpr int pauses_per_failed_exchange = wire::exchange_budget_ms / wire::retry_pause_ms;
    static_assert(pauses_per_failed_exchange == 21 + 1 + 21);
    int pauses = exchanges_before + erases_before + failing_exchanges * pauses_per_failed_exchange;
    return std::chrono::milliseconds(3 * wire::retry_pause_ms * pauses);
}

class DeviceGone : public EndToEnd, public testing::WithParamInterface<GoneCase> {};

TEST_P(DeviceGone, FailsWithinTheBudgetAndSendsNothingNew)
{
    const GoneCase &c = GetParam();
    sim::Device &dev = sim::attach(sim::flash_pid);
    if (c.bootloader_kept) {
        build_image(payload_bytes - 4);
        seed_flash(dev, e2e::app_flash_addr);
    } else {
        make_image(e2e::flash_part_offset + payload_bytes);
    }
    uint32_t from = c.bootloader_kept ? e2e::app_offset : e2e::flash_part_offset;
    // Two sectors erased, four chunks written before the device fails. The
    // whole image has sector 0 last: its 128 bytes past sector 0 go first,
    // then three chunks from flash 0.
    std::vector<uint8_t> want = dev.flash;
    std::fill_n(want.begin() + (from - e2e::flash_part_offset), 2 * sim::sector_bytes, 0xFF);
    auto written = [&](uint32_t file_at, uint32_t bytes) {
        std::copy_n(image.begin() + file_at, bytes, want.begin() + (file_at - e2e::flash_part_offset));
    };
    if (c.bootloader_kept) {
        written(from, 4 * 256);
    } else {
        written(from + sim::sector_bytes, payload_bytes - sim::sector_bytes);
        written(from, 3 * 256);
    }
    for (const sim::Fault &f : c.faults)
        sim::inject(f);
    if (c.unplugged)
        testbed.unplug_at(0, sim::Cmd::program, 5);

    e2e::RunOptions opt;
    opt.limit = budget(c.failing_exchanges);
    e2e::Run r = run(opt);

    EXPECT_EQ(r.out, std::string(head_to_fifth_chunk) + c.after);
    EXPECT_EQ(r.status, failed);
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(same_flash(d.flash, want));
    expect_sound(d);
    std::vector<sim::Cmd> taken = d.commands;
    ASSERT_GE(taken.size(), 4u);
    EXPECT_EQ(std::vector<sim::Cmd>(taken.end() - 4, taken.end()), std::vector<sim::Cmd>(4, sim::Cmd::program));
    // From its first failed transfer on, the device is sent the fifth chunk
    // again within the send budget and polled within the poll budget: nothing else.
    const auto &log = sim::model().log;
    auto first = std::find_if(log.begin(), log.end(), [](const sim::Event &e) { return e.result < 0; });
    ASSERT_NE(first, log.end());
    int sends = 0, polls = 0, lengths = 0;
    for (auto e = first; e != log.end(); ++e) {
        if (e->request == sim::SET_CUR) {
            sends++;
            EXPECT_EQ(e->data, first->data) << "another command after the failure";
        } else if (e->request == sim::GET_CUR) {
            polls++;
        } else {
            EXPECT_EQ(e->request, wire::GET_LEN) << "an unexpected request after the failure";
            lengths++;
        }
    }
    EXPECT_LE(sends, static_cast<int>(wire::send_attempts_max));
    EXPECT_LE(polls, static_cast<int>(wire::polls_max));
    EXPECT_LE(lengths, 1);
    EXPECT_EQ(first->request, wire::SET_CUR);
    EXPECT_EQ(sim::decode(first->data.data()), sim::Cmd::program);
    for (const sim::Fault &f : sim::model().faults)
        EXPECT_GT(f.fired, 0) << "a fault that never fired";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceGone,
    testing::Values(
        // Every transfer from then on times out in the real libusb, which
        // discards each URB; the bootloader in flash stays as it was.
        GoneCase{"stops_answering",
                 true,
                 {{sim::FaultKind::device_gone, sim::Cmd::program, sim::forever, 5, sim::forever,
                   LIBUSB_ERROR_TIMEOUT}},
                 false,
                 texts::write_err,
                 1},
        // Pulled off the bus: the node goes, every transfer fails at once, and
        // the erase of sector 0 after the failed whole-image write reaches no one.
        GoneCase{"unplugged_during_whole_image_write", false, {}, true,
                 std::string(texts::write_err) + texts::erase_one + texts::sector_0_not_erased,
                 2},
        // One send more than the budget: the command is never taken, its polls time out.
        GoneCase{"send_fails_22_times",
                 true,
                 {{sim::FaultKind::send_fails, sim::Cmd::program, 22, 5, 1}},
                 false,
                 texts::write_err,
                 1}),
    case_name);

}  // namespace
}  // namespace e2e_test
