// A station with several devices: the listing, the choice by port, following
// the device across its re-enumeration, waiting for it, and one process per
// port.
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "hold/lock_dir.h"
#include "hold/port_lock.h"
#include "common/usb_port.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using namespace harness::table_words;

const std::string replug = texts::replug;
const std::string update_1000 = texts::update_1000;

// A device as a test places it: identity, bus, port chain.
struct Placed {
    uint16_t pid;
    uint8_t bus;
    std::vector<uint8_t> ports;
    bool openable = true;
};

sim::Device &place(const Placed &p)
{
    sim::Device &d = sim::attach(p.pid, p.openable);
    d.bus = p.bus;
    d.ports = p.ports;
    return d;
}

// The model devices that saw traffic, in order of their first transfer.
std::vector<int> devices_spoken_to()
{
    std::vector<int> devs;
    for (const auto &t : harness::transfers()) {
        if (std::find(devs.begin(), devs.end(), t.dev) == devs.end())
            devs.push_back(t.dev);
    }
    return devs;
}

std::string lock_file(const char *port)
{
    return std::string(lock_dir()) + "/zimflash-" + port + ".lock";
}

// Whether some process holds the port: a lock of our own on the file fails.
bool port_held(const char *port)
{
    int fd = open(lock_file(port).c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

class Station : public ToolTest {
protected:
    std::string image() { return write_file("fw.bin", images::merged(0x32000 + 1000)); }
    // The run with these options before the image.
    Run run_with(std::vector<std::string> args)
    {
        args.push_back(image());
        return run(args);
    }
};

struct ListCase {
    const char *name;
    std::vector<Placed> devices;
    std::string output;
    int status = 0;
};

class List : public Station, public testing::WithParamInterface<ListCase> {};

// Descriptors only: nothing is opened, nothing sent, and so no root needed.
TEST_P(List, PrintsEveryDeviceSortedByPortWithoutOpeningAny)
{
    for (const auto &p : GetParam().devices)
        place(p);
    Run r = run(std::vector<std::string>{"--list"});
    EXPECT_EQ(r.out, GetParam().output);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(fake_libusb::opened_devices(), std::vector<int>{});
    EXPECT_EQ(harness::transfers().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, List,
    testing::Values(
        ListCase{"no_device", {}, texts::no_device, 255},
        ListCase{"other_products_of_the_vendor_only", {{0x1234, 1, {1}}}, texts::no_device, 255},
        ListCase{"one_of_each_identity",
                 {{fallback_pid, 1, {3}}, {flash_pid, 1, {2}}, {boot_pid, 1, {1}}, {0x1234, 1, {4}}},
                 texts::listed("1-1", "0580", "boot") + texts::listed("1-2", "f581", "flash") +
                     texts::listed("1-3", "f580", "fallback")},
        ListCase{"behind_hubs_of_depth_one_to_three",
                 {{flash_pid, 3, {4, 2, 7}}, {boot_pid, 3, {4, 2}}, {flash_pid, 3, {4}}},
                 texts::listed("3-4", "f581", "flash") + texts::listed("3-4.2", "0580", "boot") +
                     texts::listed("3-4.2.7", "f581", "flash")},
        ListCase{"numbers_of_ten_and_more_sort_as_numbers",
                 {{flash_pid, 10, {1}}, {flash_pid, 1, {11, 2}}, {flash_pid, 2, {3}}, {flash_pid, 1, {1, 12}},
                  {flash_pid, 1, {1, 2}}},
                 texts::listed("1-1.2", "f581", "flash") + texts::listed("1-1.12", "f581", "flash") +
                     texts::listed("1-11.2", "f581", "flash") + texts::listed("2-3", "f581", "flash") +
                     texts::listed("10-1", "f581", "flash")},
        ListCase{"deepest_and_largest",
                 {{boot_pid, 255, {255, 255, 255, 255, 255, 255, 255}}},
                 texts::listed("255-255.255.255.255.255.255.255", "0580", "boot")},
        ListCase{"devices_that_cannot_be_opened_are_listed",
                 {{flash_pid, 1, {2}, false}, {boot_pid, 1, {1}, false}},
                 texts::listed("1-1", "0580", "boot") + texts::listed("1-2", "f581", "flash")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Station, ListOnAFailingLibrarySaysSo)
{
    sim::attach(flash_pid);
    sim::inject({sim::FaultKind::init_fails});
    Run r = run(std::vector<std::string>{"--list"});
    EXPECT_EQ(r.out, texts::ctx_err);
    EXPECT_EQ(r.status, 255);
}

struct ChoiceCase {
    const char *name;
    std::vector<Placed> devices;
    std::vector<uint8_t> returns_at;  // for the boot device; empty: its own port
    std::vector<std::string> options;
    std::string output;
    int status;
    std::vector<int> spoken_to;  // model devices with traffic, in order
    std::vector<int> opened;     // model devices opened, in order
};

class Choice : public Station, public testing::WithParamInterface<ChoiceCase> {};

// The others see no transfer and are never opened.
TEST_P(Choice, UpdatesTheChosenDeviceOnly)
{
    const ChoiceCase &c = GetParam();
    for (const auto &p : c.devices) {
        sim::Device &d = place(p);
        if (p.pid == boot_pid)
            d.returns_at = c.returns_at;
    }
    Run r = run_with(c.options);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(devices_spoken_to(), c.spoken_to);
    EXPECT_EQ(fake_libusb::opened_devices(), c.opened);
}

const std::vector<Placed> three_flash = {{flash_pid, 1, {1}}, {flash_pid, 1, {2}}, {flash_pid, 1, {3}}};
// A flash device listed before a boot device, and another after it.
const std::vector<Placed> boot_among_flash = {{flash_pid, 1, {1}}, {boot_pid, 1, {2}}, {flash_pid, 1, {3}}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Choice,
    testing::Values(
        ChoiceCase{"port_picks_the_middle_of_three", three_flash, {}, {"--port", "1-2"}, update_1000, 0, {1}, {1}},
        ChoiceCase{"port_picks_the_last_of_three", three_flash, {}, {"--port", "1-3"}, update_1000, 0, {2}, {2}},
        ChoiceCase{"port_with_no_device_there", three_flash, {}, {"--port", "1-4"},
                   replug + texts::no_device_at("1-4", "1-1 (flash), 1-2 (flash), 1-3 (flash)"), 255, {}, {}},
        ChoiceCase{"port_is_bus_and_chain", {{flash_pid, 2, {1}}, {flash_pid, 1, {2, 1}}, {flash_pid, 1, {1}}}, {},
                   {"--port", "1-1"}, update_1000, 0, {2}, {2}},
        ChoiceCase{"port_of_a_device_that_cannot_be_opened",
                   {{flash_pid, 1, {1}}, {flash_pid, 1, {2}, false}}, {}, {"--port", "1-2"},
                   replug + texts::no_permission("1-2"), 255, {}, {}},
        ChoiceCase{"port_kept_through_the_boot_download", boot_among_flash, {}, {"--port", "1-2"}, update_1000, 0,
                   {1}, {1, 1}},
        ChoiceCase{"port_of_a_flash_device_beside_a_boot_device", boot_among_flash, {}, {"--port", "1-3"},
                   update_1000, 0, {2}, {2}},
        // Without a port the boot device is taken, and only it is followed.
        ChoiceCase{"boot_device_followed_past_a_flash_device", boot_among_flash, {}, {},
                   texts::found_mixed(3, "1-2", "boot") + update_1000, 0, {1}, {1, 1}},
        ChoiceCase{"back_at_another_port_is_not_followed", boot_among_flash, {9}, {},
                   texts::found_mixed(3, "1-2", "boot") + replug, 255, {1}, {1}},
        // The port asked for is empty after the boot download: so said, with where the device went.
        ChoiceCase{"back_at_another_port_with_a_port_given", boot_among_flash, {9}, {"--port", "1-2"},
                   replug + texts::no_device_at("1-2", "1-1 (flash), 1-3 (flash), 1-9 (flash)"), 255, {1}, {1}},
        ChoiceCase{"several_alike_takes_the_first_and_says_so", three_flash, {}, {},
                   texts::found_alike(3, "f581", "1-1") + update_1000, 0, {0}, {0}},
        ChoiceCase{"several_boot_devices_say_it_once", {{boot_pid, 1, {1}}, {boot_pid, 1, {2}}}, {}, {},
                   texts::found_alike(2, "0580", "1-1") + update_1000, 0, {0}, {0, 0}},
        ChoiceCase{"several_fallback_devices", {{fallback_pid, 1, {2}}, {fallback_pid, 1, {1}}}, {}, {},
                   texts::found_alike(2, "f580", "1-2") + texts::fallback_erase + update_1000, 0, {0}, {0}},
        ChoiceCase{"several_alike_with_a_port_say_nothing", three_flash, {}, {"--port", "1-1"}, update_1000, 0, {0},
                   {0}},
        // As libusb_open_device_with_vid_pid: the first match only.
        ChoiceCase{"first_alike_cannot_be_opened", {{flash_pid, 1, {1}, false}, {flash_pid, 1, {2}}}, {}, {},
                   replug + texts::no_permission("1-1"), 255, {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

struct SeveralCase {
    const char *name;
    std::vector<Placed> devices;
    std::string first_line;  // "": none
    std::string update;      // what an update of the device taken prints when it is alone
    int taken;               // the model device updated
};

class Several : public Station, public testing::WithParamInterface<SeveralCase> {};

// Without --port, one line names the port the walk takes, before anything
// else; the rest is the update of that device as if it were alone.
TEST_P(Several, NameThePortTakenThenUpdateAsAlone)
{
    const SeveralCase &c = GetParam();
    for (const auto &p : c.devices)
        place(p);
    Run r = run(image());
    EXPECT_EQ(r.out, c.first_line + c.update);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(devices_spoken_to(), std::vector<int>{c.taken});
}

const std::string fallback_update = texts::fallback_erase + update_1000;

INSTANTIATE_TEST_SUITE_P(
    Cases, Several,
    testing::Values(
        SeveralCase{"boot_and_flash", {{boot_pid, 1, {1}}, {flash_pid, 1, {2}}}, texts::found_mixed(2, "1-1", "boot"),
                    update_1000, 0},
        // The boot identity comes first, wherever the library lists it.
        SeveralCase{"flash_listed_before_boot", {{flash_pid, 1, {1}}, {boot_pid, 2, {3, 1}}},
                    texts::found_mixed(2, "2-3.1", "boot"), update_1000, 1},
        SeveralCase{"flash_and_fallback", {{fallback_pid, 1, {1}}, {flash_pid, 1, {2}}},
                    texts::found_mixed(2, "1-2", "flash"), update_1000, 1},
        SeveralCase{"boot_and_fallback", {{fallback_pid, 1, {1}}, {boot_pid, 1, {2}}},
                    texts::found_mixed(2, "1-2", "boot"), update_1000, 1},
        SeveralCase{"one_of_each", {{fallback_pid, 1, {3}}, {flash_pid, 1, {2}}, {boot_pid, 1, {1}}},
                    texts::found_mixed(3, "1-1", "boot"), update_1000, 2},
        SeveralCase{"two_boot_and_a_flash", {{boot_pid, 1, {1}}, {boot_pid, 1, {2}}, {flash_pid, 1, {3}}},
                    texts::found_mixed(3, "1-1", "boot"), update_1000, 0},
        // Another product of the vendor is no device of the tool's: one device, no line.
        SeveralCase{"fallback_beside_another_product", {{0x1234, 1, {1}}, {fallback_pid, 1, {2}}}, "",
                    fallback_update, 1}),
    [](const auto &info) { return std::string(info.param.name); });

struct WaitCase {
    const char *name;
    std::vector<std::string> options;
    uint16_t pid;
    uint64_t appears_at_ms;
    uint32_t reenumerate_ms;
    std::vector<uint8_t> returns_at;
    std::string output;
    int status;
    uint64_t first_transfer_at_ms;  // virtual time of the tool's first transfer
};

class Wait : public Station, public testing::WithParamInterface<WaitCase> {};

// Looks ten times a second through the tool's pause; the wait is bounded.
TEST_P(Wait, PollsEveryTenthOfASecondUpToTheLimit)
{
    const WaitCase &c = GetParam();
    sim::Device &d = place({c.pid, 1, {1}});
    d.appears_at_ms = c.appears_at_ms;
    d.reenumerate_ms = c.reenumerate_ms;
    d.returns_at = c.returns_at;
    Run r = run_with(c.options);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.status, c.status);
    auto t = harness::transfers();
    EXPECT_EQ(t.empty() ? 0 : t.front().at_ms, c.first_transfer_at_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Wait,
    testing::Values(
        WaitCase{"there_at_once_prints_nothing", {"--wait", "5"}, flash_pid, 0, 300, {}, update_1000, 0, 0},
        WaitCase{"appears_after_two_seconds", {"--wait", "5"}, flash_pid, 2000, 300, {},
                 texts::waiting_for_any(5) + update_1000, 0, 2000},
        WaitCase{"appears_at_the_port_after_two_seconds", {"--wait", "5", "--port", "1-1"}, flash_pid, 2050, 300, {},
                 texts::waiting_at(5, "1-1") + update_1000, 0, 2100},
        WaitCase{"boot_device_appears_late", {"--wait", "3"}, boot_pid, 2999, 300, {},
                 texts::waiting_for_any(3) + update_1000, 0, 3000},
        WaitCase{"never_appears", {"--wait", "3"}, flash_pid, 3001, 300, {},
                 texts::waiting_for_any(3) + replug, 255, 0},
        WaitCase{"back_late_after_the_boot_download", {"--wait", "5"}, boot_pid, 0, 3500, {},
                 texts::waiting_back(5, "1-1") + update_1000, 0, 0},
        WaitCase{"back_too_late_after_the_boot_download", {"--wait", "2"}, boot_pid, 0, 3500, {},
                 texts::waiting_back(2, "1-1") + replug, 255, 0},
        WaitCase{"back_late_at_another_port", {"--wait", "2"}, boot_pid, 0, 1500, {5},
                 texts::waiting_back(2, "1-1") + replug, 255, 0},
        WaitCase{"back_late_without_wait", {}, boot_pid, 0, 1500, {}, replug, 255, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The exact looks: 30 of 100 ms for 3 s, and no more.
TEST_F(Station, WaitForAnAbsentDeviceLooksThirtyTimesInThreeSeconds)
{
    Run r = run({"--wait", "3", "--port", "2-7", image()});
    EXPECT_EQ(r.out, texts::waiting_at(3, "2-7") + replug + texts::no_device_at("2-7", "none"));
    EXPECT_EQ(harness::pauses(), std::vector<uint32_t>(30, 100));
    // One look before the wait, one after each pause; then the walk's
    // three, and the listing of what is attached.
    EXPECT_EQ(fake_libusb::contexts_created(), 31 + 3 + 1);
}

// A process standing in for another zimflash run: it holds a port until the
// test lets it go.
class Holder {
public:
    explicit Holder(const char *port)
    {
        usb_port p;
        EXPECT_EQ(parse_port(port, &p), 0);
        lock_dir();  // made before the fork, so that the holder shares it
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release_), 0);
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            close(release_[1]);
            close(ready[0]);
            char held = hold_port(p) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &held, 1);
            char c;
            (void)!read(release_[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char held = 0;
        EXPECT_EQ(read(ready[0], &held, 1), 1);
        EXPECT_EQ(held, 'y');
        close(ready[0]);
    }
    ~Holder()
    {
        close(release_[1]);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

struct BusyCase {
    const char *name;
    const char *held;
    std::vector<std::string> options;
    std::string output;
    int status;
};

class Busy : public Station, public testing::WithParamInterface<BusyCase> {};

TEST_P(Busy, ASecondProcessForAPortRefusesBeforeAnyTransfer)
{
    const BusyCase &c = GetParam();
    place({boot_pid, 1, {1}});
    place({flash_pid, 1, {2}});
    Holder other(c.held);
    std::vector<std::string> args = c.options;
    args.push_back(image());
    Run r = run(args);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 0) {
        EXPECT_EQ(harness::transfers().size(), 0u);
    }
}

const std::string busy_1_1 = texts::port_busy("1-1");

INSTANTIATE_TEST_SUITE_P(
    Cases, Busy,
    testing::Values(BusyCase{"same_port_given", "1-1", {"--port", "1-1"}, busy_1_1, 255},
                    BusyCase{"same_port_given_with_a_wait", "1-1", {"--wait", "9", "--port", "1-1"}, busy_1_1, 255},
                    BusyCase{"same_device_taken_without_a_port", "1-1", {}, busy_1_1, 255},
                    BusyCase{"other_port_given", "1-1", {"--port", "1-2"}, update_1000, 0},
                    BusyCase{"other_port_held", "1-2", {}, texts::found_mixed(2, "1-1", "boot") + update_1000, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Held from before the first transfer to the end, through the second that
// the device is off the bus re-enumerating; given up at exit.
TEST_F(Station, PortIsHeldAcrossTheReEnumeration)
{
    place({boot_pid, 4, {1, 3}});
    std::vector<bool> held_at_pause;
    pause_hooks::on_pause = [&](uint32_t ms) {
        if (ms == 1000)
            held_at_pause.push_back(port_held("4-1.3"));
    };
    bool held_before = true;
    file_hooks::after_read = [&](int, ssize_t n) {
        if (harness::transfers().empty())
            held_before = held_before && port_held("4-1.3");
        return n;
    };
    Run r = run(image());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(held_before);
    EXPECT_EQ(held_at_pause, std::vector<bool>{true});
    EXPECT_FALSE(port_held("4-1.3"));
}

}  // namespace
