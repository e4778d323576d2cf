// A station on the real libusb: devices behind a tree of hubs, listed by
// port, one chosen and followed through its re-enumeration, and several
// zimflash processes side by side.
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "fixture.h"

namespace e2e_test {
namespace {

using e2e_test::PrintTo;

const std::vector<uint8_t> blank(sim::flash_bytes, 0xFF);
const std::string replug = texts::replug;

class Station : public EndToEnd {
protected:
    void SetUp() override { make_image(0x32000 + payload_bytes); }

    // Updated from blank: the whole flash part from address 0.
    std::vector<uint8_t> updated() { return flashed(blank, e2e::flash_part_offset); }

    e2e::Run run_with(const std::vector<std::string> &args)
    {
        e2e::Run r = testbed.run(args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(testbed.host_errors(), std::vector<std::string>{});
        return r;
    }
};

// The ports come from the sysfs names, through the hubs' records: 1-1.12 and
// 1-11.2 stay apart, bus 12 sorts after bus 3.
TEST_F(Station, ListShowsEveryDeviceBehindItsHubsAndOpensNone)
{
    EXPECT_EQ(run_with({"--list"}).out, texts::no_device);
    place({flash_pid, 3, {4, 2}});
    place({boot_pid, 3, {4, 3, 1}});
    place({fallback_pid, 12, {1, 12}});
    place({flash_pid, 1, {11, 2}});
    place({flash_pid, 1, {1, 12}});
    e2e::Run r = run_with({"--list"});
    EXPECT_EQ(r.out, texts::listed(testbed.port("1-1.12"), "f581", "flash") +
                         texts::listed(testbed.port("1-11.2"), "f581", "flash") +
                         texts::listed(testbed.port("3-4.2"), "f581", "flash") +
                         texts::listed(testbed.port("3-4.3.1"), "0580", "boot") +
                         texts::listed(testbed.port("12-1.12"), "f580", "fallback"));
    EXPECT_EQ(r.status, 0);
    for (int dev = 0; dev < 5; dev++)
        EXPECT_EQ(testbed.opens(dev), 0) << "device " << dev;
}

struct ChoiceCase {
    const char *name;
    std::vector<std::string> options;
    std::string before;  // printed before the update
    int chosen;          // the model device updated
};

class Choice : public Station, public testing::WithParamInterface<ChoiceCase> {};

// A boot device between two flash devices, on one hub and beside it.
TEST_P(Choice, UpdatesOneDeviceAndNeverOpensTheOthers)
{
    const ChoiceCase &c = GetParam();
    place({flash_pid, 1, {2, 2}});
    place({boot_pid, 1, {2, 1}});
    place({flash_pid, 1, {3}});
    std::vector<std::string> args = c.options;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i - 1] == "--port")
            args[i] = testbed.port(args[i]);
    }
    args.push_back(image_path);
    e2e::Run r = run_with(args);
    EXPECT_EQ(testbed.model_ports(r.out), c.before + update_head + success);
    EXPECT_EQ(r.status, 0);
    for (int dev = 0; dev < 3; dev++) {
        SCOPED_TRACE("device " + std::to_string(dev));
        const sim::Device &d = sim::model().devices[static_cast<size_t>(dev)];
        expect_sound(d);
        // The boot device is opened in both its identities.
        EXPECT_EQ(testbed.opens(dev), dev != c.chosen ? 0 : dev == 1 ? 2 : 1);
        EXPECT_TRUE(same_flash(d.flash, dev == c.chosen ? updated() : blank));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Choice,
                         testing::Values(ChoiceCase{"port_of_the_boot_device", {"--port", "1-2.1"}, "", 1},
                                         ChoiceCase{"port_of_a_flash_device_on_the_hub", {"--port", "1-2.2"}, "", 0},
                                         ChoiceCase{"port_of_a_flash_device_beside_the_hub", {"--port", "1-3"}, "", 2},
                                         // The boot identity comes first, and only it is followed;
                                         // one line names its port.
                                         ChoiceCase{"no_port_follows_the_boot_device", {},
                                                    texts::found_mixed(3, "1-2.1", "boot"), 1}),
                         case_name);

// The first holds the port while its device re-enumerates; the second,
// started then, refuses at once and never opens the device.
TEST_F(Station, SecondProcessForABusyPortRefuses)
{
    place({boot_pid, 1, {1}}).reenumerate_ms = e2e::held_off_ms;
    const std::string port = testbed.port("1-1");
    const std::string waiting = texts::waiting_back(held_wait_s(), port);
    std::string said;
    std::vector<e2e::Run> runs =
        testbed.run_all({{{"--wait", std::to_string(held_wait_s()), "--port", port, image_path}},
                         {{"--port", port, image_path}, 0, waiting}},
                        back_once_refused(said, texts::port_busy(port)));
    EXPECT_EQ(runs[0].out, waiting + update_head + success);
    EXPECT_EQ(runs[0].status, 0);
    EXPECT_EQ(runs[1].out, texts::port_busy(port));
    EXPECT_EQ(runs[1].status, failed);
    EXPECT_EQ(testbed.opens(0), 2);
    EXPECT_EQ(sim::model().devices[0].boot_bytes_written, 76640u);
    EXPECT_TRUE(same_flash(sim::model().devices[0].flash, updated()));
    expect_sound(sim::model().devices[0]);
}

// Someone cleaning /run/zimflash removes the lock file while the first run
// holds it; the second, started then, makes the file anew, and still finds
// the port busy: the first's lock on the unlinked file is seen.
TEST_F(Station, ALockFileUnlinkedWhileHeldStillHoldsThePort)
{
    place({boot_pid, 1, {1}}).reenumerate_ms = e2e::held_off_ms;
    const std::string port = testbed.port("1-1");
    const std::string waiting = texts::waiting_back(held_wait_s(), port);
    const std::string lock = "/run/zimflash/zimflash-" + port + ".lock";
    std::string said;
    e2e::RunOptions opt = back_once_refused(said, texts::port_busy(port));
    opt.on_out = [&](std::string_view s) {
        bool before = said.find(waiting) != std::string::npos;
        said.append(s);
        if (!before && said.find(waiting) != std::string::npos) {
            EXPECT_EQ(unlink(lock.c_str()), 0) << lock;
        }
    };
    std::vector<e2e::Run> runs = testbed.run_all(
        {{{"--wait", std::to_string(held_wait_s()), "--port", port, image_path}},
         {{"--port", port, image_path}, 0, waiting}},
        opt);
    EXPECT_EQ(runs[0].out, waiting + update_head + success);
    EXPECT_EQ(runs[0].status, 0);
    EXPECT_EQ(runs[1].out, texts::port_busy(port));
    EXPECT_EQ(runs[1].status, failed);
    EXPECT_EQ(testbed.opens(0), 2);
    EXPECT_TRUE(same_flash(sim::model().devices[0].flash, updated()));
}

// Different ports never wait for each other: both start, update and verify at once.
TEST_F(Station, TwoPortsUpdateSideBySide)
{
    place({flash_pid, 1, {1}});
    place({flash_pid, 2, {1, 4}});
    std::vector<e2e::Run> runs = testbed.run_all(
        {{{"--port", testbed.port("1-1"), image_path}}, {{"--port", testbed.port("2-1.4"), image_path}}});
    for (int dev = 0; dev < 2; dev++) {
        SCOPED_TRACE("device " + std::to_string(dev));
        EXPECT_EQ(runs[dev].out, std::string(update_head) + success);
        EXPECT_EQ(runs[dev].status, 0);
        EXPECT_EQ(runs[dev].err, "");
        EXPECT_TRUE(same_flash(sim::model().devices[static_cast<size_t>(dev)].flash, updated()));
        expect_sound(sim::model().devices[static_cast<size_t>(dev)]);
    }
    EXPECT_EQ(testbed.host_errors(), std::vector<std::string>{});
}

// What an operator is told when no device could be taken: the port asked
// for and what is attached instead, after the tool's own line.
TEST_F(Station, APortWithNoDeviceNamesWhatIsAttached)
{
    place({flash_pid, 1, {1}});
    place({boot_pid, 1, {3}});
    e2e::Run r = run_with({"--port", testbed.port("1-2"), image_path});
    EXPECT_EQ(testbed.model_ports(r.out), replug + texts::no_device_at("1-2", "1-1 (flash), 1-3 (boot)"));
    EXPECT_EQ(r.status, failed);
    EXPECT_EQ(testbed.opens(0) + testbed.opens(1), 0);
}

// --ports naming none of the ports that hold a device: the reason comes
// before the summary, with what is attached.
TEST_F(Station, PortsMatchingNothingAttachedSaySo)
{
    place({flash_pid, 1, {1}});
    e2e::Run r = run_with({"--all", "--ports", testbed.port("1-2"), image_path});
    EXPECT_EQ(testbed.model_ports(r.out),
              "1-1 ignored\nNo device at --ports 1-2; attached: 1-1 (flash)\n0 updated, 0 failed\n");
    EXPECT_EQ(r.status, failed);
    EXPECT_EQ(testbed.opens(0), 0);
}

// A second station started while the first updates: the ports the first
// holds are busy for the second, counted apart from failures, and their
// devices are updated once, by the first.
TEST_F(Station, ASecondStationCountsThePortsTheFirstHoldsAsBusy)
{
    place({flash_pid, 1, {1}});
    place({flash_pid, 1, {2}});
    const std::string writing = testbed.port("1-2") + " write\n";
    std::vector<e2e::Run> runs = testbed.run_all({{{"--all", image_path}}, {{"--all", image_path}, 0, writing}});
    EXPECT_TRUE(runs[0].out.ends_with("2 updated, 0 failed\n")) << runs[0].out;
    EXPECT_EQ(runs[0].status, 0);
    std::string second = testbed.model_ports(runs[1].out);
    for (const char *port : {"1-1", "1-2"})
        EXPECT_NE(second.find(std::string(port) + " busy: another zimflash holds the port\n"), std::string::npos)
            << second;
    EXPECT_TRUE(second.ends_with("0 updated, 0 failed, 2 busy\n")) << second;
    EXPECT_EQ(second.find("FAILED"), std::string::npos) << second;
    EXPECT_EQ(runs[1].status, failed);
    for (int dev = 0; dev < 2; dev++)
        EXPECT_TRUE(same_flash(sim::model().devices[static_cast<size_t>(dev)].flash, updated()));
}

// Eight processes start the library at the same moment, round after round,
// while uevents go out to listeners that are starting and ending: every
// library start succeeds at its first try (libusb tells each failed one on
// standard error), and the harness that sends the uevents carries on. The
// uevents are of another subsystem, which the library's monitor filters out:
// devices coming and going under contexts that end meanwhile crash libusb
// 1.0.26 itself now and then, in libusb_exit.
TEST_F(Station, ListsStartedAtOnceWhileUeventsGoOut)
{
    constexpr int listers = 8;
    constexpr int rounds = 50;  // 400 starts: a few in a hundred failed when the emulation raced
    std::string listing;
    for (int k = 1; k <= listers; k++) {
        place({flash_pid, 1, {static_cast<uint8_t>(k)}});
        listing += texts::listed(testbed.port("1-" + std::to_string(k)), "f581", "flash");
    }
    int turns = 0;
    e2e::RunOptions opt;
    opt.on_turn = [&] {
        turns++;
        testbed.send_other_uevent();
    };
    setenv("LIBUSB_DEBUG", "1", 1);  // errors only
    for (int round = 0; round < rounds; round++) {
        std::vector<e2e::Run> runs = testbed.run_all(std::vector<e2e::Testbed::Job>(listers, {{"--list"}}), opt);
        for (int k = 0; k < listers; k++) {
            SCOPED_TRACE("round " + std::to_string(round) + ", process " + std::to_string(k));
            EXPECT_EQ(runs[k].status, 0);
            EXPECT_EQ(runs[k].err, "");
            EXPECT_EQ(runs[k].out, listing);
        }
    }
    unsetenv("LIBUSB_DEBUG");
    EXPECT_GT(turns, rounds);
    EXPECT_EQ(testbed.host_errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e_test
