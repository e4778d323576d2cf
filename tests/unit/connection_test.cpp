// Opening and closing the device connection, and what every device operation
// does when no connection is open.
#include <cstring>

#include "device/boot_download.h"
#include "device/command_exchange.h"
#include "device/flash_erase.h"
#include "device/flash_rw.h"
#include "device/status_signal.h"
#include "device/usb_connection.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;

// One way an open can go: the devices present in the order they are attached, the faults armed
// before the call, then the status and the exact text flash_open must give. An empty output means
// a silent failure, as for an absent device.
struct OpenCase {
    const char *name;
    std::vector<std::pair<uint16_t, bool>> attached;  // product id, openable
    std::vector<sim::Fault> faults;
    int result;
    const char *output;
};

class FlashOpen : public SimTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(FlashOpen, OpensTheFirstMatchOnlyAndEndsAFailedContext)
{
    const OpenCase &c = GetParam();
    // Attach order matters: in first_match_not_openable the refused device comes before an
    // openable one with the same id, and the expected -1 shows that the open doesn't go on to the
    // second.
    for (auto [pid, openable] : c.attached)
        sim::attach(pid, openable);
    for (const auto &f : c.faults)
        sim::inject(f);
    // The captured call hands back the printed text, so the status leaves the lambda through a
    // reference.
    int ret = 0;
    std::string out = harness::captured([&] { ret = flash_open(sim::vendor_id, sim::flash_pid); });
    EXPECT_EQ(ret, c.result);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(flash_usb_devh != nullptr, c.result == 0);
    // A failed open leaves no context behind.
    EXPECT_EQ(fake_libusb::live_contexts(), c.result == 0 ? 1 : 0);
    // Runs after failed opens too: a close must return 0 and leave flash_ctx null whether or not
    // there was a connection to end.
    EXPECT_EQ(flash_close(), 0);
    EXPECT_EQ(flash_ctx, nullptr);
    EXPECT_EQ(harness::transfers().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashOpen,
    testing::Values(
        OpenCase{"present", {{sim::flash_pid, true}}, {}, 0, ""},
        OpenCase{"absent", {}, {}, -1, ""},
        OpenCase{"other_identity_only", {{sim::fallback_pid, true}}, {}, -1, ""},
        OpenCase{"not_openable", {{sim::flash_pid, false}}, {}, -1, ""},
        OpenCase{"first_match_not_openable", {{sim::flash_pid, false}, {sim::flash_pid, true}}, {}, -1, ""},
        OpenCase{"context_fails", {{sim::flash_pid, true}}, {{sim::FaultKind::init_fails}}, -1, texts::ctx_err}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, CloseWithNothingOpenDoesNothing)
{
    EXPECT_EQ(flash_close(), 0);
    EXPECT_EQ(flash_close(), 0);
    EXPECT_EQ(flash_ctx, nullptr);
}

TEST_F(SimTest, ReopenAfterCloseWhoseContextFailsReportsIt)
{
    sim::attach(sim::flash_pid);
    sim::inject({sim::FaultKind::init_fails, sim::Cmd::any, 0, 2});
    ASSERT_EQ(flash_open(sim::vendor_id, sim::flash_pid), 0);
    flash_close();
    int ret = 0;
    EXPECT_EQ(harness::captured([&] { ret = flash_open(sim::vendor_id, sim::flash_pid); }), texts::ctx_err);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(flash_ctx, nullptr);
    EXPECT_EQ(flash_usb_devh, nullptr);
}

struct StartCase {
    const char *name;
    int failures;  // libusb_init fails this often from the run's first start on, then succeeds
    std::string output;
    int status;
    int tries;   // libusb_init calls that failed
    int pauses;  // of library_start_pause_ms, before the first transfer
};

class LibraryStart : public ToolTest, public testing::WithParamInterface<StartCase> {};

// A start of the library that fails is tried again, a pause later, and a
// device is updated as if nothing had failed; only when every try of each of
// the walk's opens fails does the tool give up, with its old lines and status.
TEST_P(LibraryStart, IsTriedAgainBeforeTheDeviceIsFailed)
{
    const StartCase &c = GetParam();
    sim::attach(sim::flash_pid);
    sim::inject({sim::FaultKind::init_fails, sim::Cmd::any, 0, 1, c.failures});
    Run r = run(write_file("fw.bin", images::merged(wire::flash_part_offset + 1000)));
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(sim::model().faults.front().fired, c.tries);
    std::vector<uint32_t> before_first;
    for (const sim::Event &e : sim::model().log) {
        if (e.kind != sim::Event::pause)
            break;
        before_first.push_back(e.pause_ms);
    }
    EXPECT_EQ(before_first, std::vector<uint32_t>(static_cast<size_t>(c.pauses), library_start_pause_ms));
}

constexpr int every_try = library_start_tries;
// The walk opens the boot, the flash and the fallback identity: three starts.
const std::string given_up = texts::ctx_err + std::string(texts::ctx_err) + texts::ctx_err + texts::replug;

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryStart,
    testing::Values(StartCase{"fails_once", 1, texts::update_1000, 0, 1, 1},
                    StartCase{"fails_all_but_the_last_try", every_try - 1, texts::update_1000, 0, every_try - 1,
                              every_try - 1},
                    // The boot identity's open gives up; the flash identity's first try succeeds.
                    StartCase{"fails_every_try_of_one_open", every_try, texts::ctx_err + std::string(texts::update_1000),
                              0, every_try, every_try - 1},
                    StartCase{"fails_always", sim::forever, given_up, 255, 3 * every_try, 3 * (every_try - 1)}),
    [](const auto &info) { return std::string(info.param.name); });

struct ClosedCase {
    const char *name;
    std::function<int()> op;
    int result;
    std::string output;
};

class WithoutConnection : public SimTest, public testing::WithParamInterface<ClosedCase> {};

// After a close, every operation refuses without touching the library.
TEST_P(WithoutConnection, RefusesWithoutATransfer)
{
    // The device stays attached after the close, so a refusal comes from the closed connection and
    // not from a missing device.
    sim::attach(sim::flash_pid);
    ASSERT_EQ(flash_open(sim::vendor_id, sim::flash_pid), 0);
    flash_close();
    int ret = 0;
    EXPECT_EQ(harness::captured([&] { ret = GetParam().op(); }), GetParam().output);
    EXPECT_EQ(ret, GetParam().result);
    EXPECT_EQ(harness::trace(), "");
}

// Shared by the cases below, whose lambdas capture nothing and can name it because it is a global.
// Its 400 bytes hold a whole 384-byte packet.
uint8_t pkt[400];

// The status alone doesn't reveal a refusal: init_device returns 0 with no connection, and only
// its three messages show that its steps failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutConnection,
    testing::Values(
        ClosedCase{"write_buf_2_flash", [] { return write_buf_2_flash(pkt); }, -1, texts::no_connection},
        ClosedCase{"read_flash_2_buf", [] { return read_flash_2_buf(pkt); }, -1, texts::no_connection_lc},
        ClosedCase{"flash_erase", [] { return flash_erase(0, 0x20); }, -1, texts::no_connection_lc},
        ClosedCase{"firm_write_buf", [] { return firm_write_buf(pkt, 0, 16); }, -1, ""},
        ClosedCase{"firm_read_buf", [] { return firm_read_buf(pkt, 0, 16); }, -1, ""},
        ClosedCase{"boot_write_buf", [] { return boot_write_buf(pkt, 0, 0x14, 16); }, -1, ""},
        ClosedCase{"status_signals",
                   [] {
                       set_feature_status_1();
                       set_feature_status_2();
                       // This 0 is the lambda's own, so the case rests on the empty output and the
                       // empty trace.
                       return 0;
                   },
                   0, ""},
        ClosedCase{"init_device", [] { return init_device(); }, 0,
                   texts::init + std::string(texts::no_connection) + texts::no_connection + texts::no_connection}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
