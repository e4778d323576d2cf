// --verify and --read alike: at a port or after a wait, only the device
// given is read; a stop by signal ends either having written nothing.
#include "read_only_modes.h"

namespace {

// ---- --port and --wait ----

struct StationCase {
    const char *name;
    std::vector<uint16_t> attached;  // the nth at port 1-n
    std::vector<std::string> args;   // $I: the image, $F: a new file
    size_t used;                     // the device that is read
    std::string before = "";         // printed before "init device ..."
    uint64_t appears_at_ms = 0;      // of the device used
};

class ReadoutAtStation : public Readout, public testing::WithParamInterface<StationCase> {};

// Only the device chosen, or the one that took the boot program, is read; the
// others see no command at all.
TEST_P(ReadoutAtStation, ReadsOnlyTheDeviceItWasGiven)
{
    const StationCase &c = GetParam();
    auto img = images::merged(flash_part_offset + 1000);
    auto part = images::flash_part(img);
    for (uint16_t pid : c.attached) {
        sim::Device &d = sim::attach(pid);
        std::copy(part.begin(), part.end(), d.flash.begin());
    }
    sim::model().devices[c.used].appears_at_ms = c.appears_at_ms;
    Run r = run(with_files(c.args, img));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(c.before + init)) << r.out.substr(0, 200);
    for (size_t i = 0; i < sim::model().devices.size(); i++) {
        const sim::Device &d = sim::model().devices[i];
        EXPECT_EQ(d.commands.empty(), i != c.used) << "device " << i;
    }
    expect_read_only();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadoutAtStation,
    testing::Values(
        StationCase{"verify_at_a_port",
                    {sim::flash_pid, sim::flash_pid, sim::flash_pid},
                    {"--port", "1-2", "--verify", "$I"},
                    1},
        StationCase{"read_at_a_port", {sim::fallback_pid, sim::flash_pid}, {"--port", "1-1", "--read", "$F"}, 0},
        // The boot device comes back at its own port; a flash device elsewhere is not the one verified.
        StationCase{"verify_follows_the_boot_download", {sim::flash_pid, sim::boot_pid}, {"--verify", "$I"}, 1,
                    texts::found_mixed(2, "1-2", "boot")},
        StationCase{"read_waits_for_a_late_device", {sim::flash_pid}, {"--wait", "5", "--read", "$F"}, 0,
                    texts::waiting_for_any(5), 2000},
        StationCase{"verify_waits_at_a_port",
                    {sim::flash_pid, sim::flash_pid},
                    {"--wait=3", "--port", "1-2", "--verify", "$I"},
                    1,
                    texts::waiting_at(3, "1-2"),
                    2500}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a stop by signal ----

struct StopCase {
    const char *name;
    uint16_t pid;
    std::vector<std::string> args;  // $I: the image, $F: a new file
    int transfer;                   // the signal comes during this one; 0: during the first pause
    int sig;
    const char *line;
};

class ReadoutStops : public Readout, public testing::WithParamInterface<StopCase> {};

// The exchange under way finishes, nothing follows it, the tool says so in
// its one line and ends by the signal; a read-out leaves neither FILE nor its
// temporary file.
TEST_P(ReadoutStops, EndsByTheSignalHavingWrittenNothing)
{
    const StopCase &c = GetParam();
    sim::attach(c.pid);
    auto img = images::merged(flash_part_offset + 0x1080);
    seed(img);
    auto before = dev().flash;
    if (c.transfer > 0) {
        sim::inject({.kind = FaultKind::signal_at, .value = c.transfer, .signo = c.sig});
    } else {
        dev().appears_at_ms = 2000;
        pause_hooks::on_pause = [&c](uint32_t) { fake_libusb::deliver(c.sig); };
    }
    Run r = run(with_files(c.args, img));
    pause_hooks::on_pause = nullptr;
    EXPECT_EQ(r.status, 128 + c.sig);
    EXPECT_TRUE(only_line_after_signal(r, c.line));
    EXPECT_EQ(files(dir), std::vector<std::string>{"fw.bin"});
    EXPECT_TRUE(dev().flash == before) << "the flash changed";
    expect_read_only();
    EXPECT_FALSE(dev().started) << "a boot program cut short was started";
    // Nothing went out after the exchange the signal came in.
    if (c.transfer > 0) {
        EXPECT_LE(harness::transfers().size(), static_cast<size_t>(c.transfer) + 4);
    }
}

using texts::read_interrupted;
using texts::verify_interrupted;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadoutStops,
    testing::Values(
        // A boot program cut short is never started: the device stays in boot identity.
        StopCase{"verify_during_the_boot_download", sim::boot_pid, {"--verify", "$I"}, 50, SIGINT, verify_interrupted},
        StopCase{"verify_during_the_reads", sim::flash_pid, {"--verify", "$I"}, 40, SIGTERM, verify_interrupted},
        StopCase{"read_during_the_reads", sim::fallback_pid, {"--read", "$F"}, 300, SIGHUP, read_interrupted},
        StopCase{"read_during_the_wait", sim::flash_pid, {"--wait", "5", "--read", "$F"}, 0, SIGINT, read_interrupted}),
    [](const auto &info) { return std::string(info.param.name); });


struct KillCase {
    const char *name;
    uint32_t halves;  // the signals come at transfer 1 + (n - 1) x halves / 2 of a read-out of n
    int first, second;
};

class ReadoutKilled : public Readout, public testing::WithParamInterface<KillCase> {};

// Two signals at once: the second ends the tool there and then, in the middle
// of its exchange, but removes the temporary file on its way out.
TEST_P(ReadoutKilled, ByASecondSignalLeavesNoFile)
{
    const KillCase &c = GetParam();
    sim::attach(sim::flash_pid);
    std::string path = dir + "/out.bin";
    ASSERT_EQ(run({"--read", path}).status, 0);
    const uint32_t n = dev().transfers;
    std::filesystem::remove(path);
    sim::reset();
    fake_libusb::reset();
    stop_reset();
    sim::attach(sim::flash_pid);
    int at = static_cast<int>(1 + (n - 1) * c.halves / 2);
    sim::inject({.kind = FaultKind::signal_at, .value = at, .signo = c.first});
    sim::inject({.kind = FaultKind::signal_at, .value = at, .signo = c.second});
    EXPECT_EXIT(run({"--read", path}), testing::KilledBySignal(c.second), "");
    EXPECT_EQ(files(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Moments, ReadoutKilled,
                         testing::Values(KillCase{"at_the_start", 0, SIGINT, SIGTERM},
                                         KillCase{"in_the_middle", 1, SIGHUP, SIGHUP},
                                         KillCase{"at_the_end", 2, SIGTERM, SIGINT}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
