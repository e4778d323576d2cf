// The walk through the device's identities: boot, then flash, then fallback,
// one connection at a time, and the image it carries to the device.
#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;

const std::string replug = texts::replug;
const std::string update_1000 = texts::update_1000;

struct Attached {
    uint16_t pid;
    bool openable = true;
    uint16_t returns_as = sim::flash_pid;
    uint32_t reenumerate_ms = 300;
};

struct WalkCase {
    const char *name;
    std::vector<Attached> devices;
    std::vector<sim::Fault> faults;
    std::string output;
    int status;
    std::vector<uint16_t> pids_spoken_to;  // identities that saw traffic, in order
};

class Walk : public ToolTest, public testing::WithParamInterface<WalkCase> {};

TEST_P(Walk, FindsTheDeviceInTheRightIdentity)
{
    const WalkCase &c = GetParam();
    for (const auto &a : c.devices) {
        sim::Device &d = sim::attach(a.pid, a.openable);
        d.returns_as = a.returns_as;
        d.reenumerate_ms = a.reenumerate_ms;
    }
    for (const auto &f : c.faults)
        sim::inject(f);
    Run r = run(write_file("fw.bin", images::merged(wire::flash_part_offset + 1000)));
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.status, c.status);
    std::vector<uint16_t> pids;
    for (const auto &t : harness::transfers()) {
        if (pids.empty() || pids.back() != t.pid)
            pids.push_back(t.pid);
    }
    EXPECT_EQ(pids, c.pids_spoken_to);
}

using sim::boot_pid;
using sim::fallback_pid;
using sim::flash_pid;

INSTANTIATE_TEST_SUITE_P(
    Cases, Walk,
    testing::Values(
        WalkCase{"flash_identity", {{flash_pid}}, {}, update_1000, 0, {flash_pid}},
        // The fallback identity has its first sector erased before the update.
        WalkCase{"fallback_identity", {{fallback_pid}}, {}, texts::fallback_erase + update_1000, 0, {fallback_pid}},
        WalkCase{"both_flash_identities", {{fallback_pid}, {flash_pid}}, {},
                 texts::found_mixed(2, "1-2", "flash") + update_1000, 0, {flash_pid}},
        WalkCase{"boot_then_flash", {{boot_pid}}, {}, update_1000, 0, {boot_pid, flash_pid}},
        WalkCase{"boot_then_fallback", {{boot_pid, true, fallback_pid}}, {}, texts::fallback_erase + update_1000, 0,
                 {boot_pid, fallback_pid}},
        WalkCase{"boot_never_returns", {{boot_pid}}, {{sim::FaultKind::never_returns}}, replug, 255, {boot_pid}},
        WalkCase{"boot_returns_too_late", {{boot_pid, true, flash_pid, 1500}}, {}, replug, 255, {boot_pid}},
        WalkCase{"no_device", {}, {}, replug, 255, {}},
        WalkCase{"not_openable", {{flash_pid, false}}, {}, replug + texts::no_permission("1-1"), 255, {}},
        WalkCase{"context_creation_fails", {{flash_pid}}, {{sim::FaultKind::init_fails}},
                 texts::ctx_err + std::string(texts::ctx_err) + texts::ctx_err + replug, 255, {}},
        WalkCase{"fallback_erase_fails", {{fallback_pid}}, {{sim::FaultKind::busy, sim::Cmd::sector_erase, sim::forever}},
                 texts::fallback_erase + std::string(texts::replug_fallback), 255, {fallback_pid}}),
    [](const auto &info) { return std::string(info.param.name); });

// The boot program goes to memory, the tool waits a second, and the device
// it finds again is programmed with the same image.
TEST_F(ToolTest, BootIdentityIsDownloadedThenProgrammed)
{
    sim::attach(sim::boot_pid);
    auto img = images::merged(wire::flash_part_offset + 1000);
    Run r = run(write_file("fw.bin", img));
    ASSERT_EQ(r.status, 0);
    const sim::Device &d = sim::model().devices[0];
    EXPECT_EQ(d.boot_bytes_written, 76640u);
    EXPECT_EQ(std::vector<uint8_t>(d.boot_mem.begin(), d.boot_mem.begin() + 76640),
              std::vector<uint8_t>(img.begin(), img.begin() + 76640));
    EXPECT_EQ(std::vector<uint8_t>(d.flash.begin(), d.flash.begin() + 1000), images::flash_part(img));
    // 154 chunks and the start request, the boot connection closed, then one second.
    std::string boot;
    for (int i = 0; i < 155; i++)
        boot += "boot ";
    std::string t = harness::trace();
    EXPECT_EQ(t.substr(0, boot.size() + 10), boot + "~1000 feat") << t.substr(0, 80);
}

// However the walk goes, the image is read from its file once: the checked
// bytes whose boot program a device took are the bytes it is programmed with.
TEST_F(ToolTest, ImageIsLoadedOnceOnEveryWay)
{
    struct Case {
        const char *name;
        uint16_t pid;
        uint16_t returns_as;
    } cases[] = {
        {"flash", flash_pid, flash_pid},
        {"fallback", fallback_pid, fallback_pid},
        {"boot_then_flash", boot_pid, flash_pid},
        {"boot_then_fallback", boot_pid, fallback_pid},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::attach(c.pid).returns_as = c.returns_as;
        int loads = 0;
        file_hooks::after_read = [&](int, ssize_t result) {
            loads += result == 0 ? 1 : 0;
            return result;
        };
        Run r = run(write_file("fw.bin", images::merged(wire::flash_part_offset + 1000)));
        file_hooks::after_read = nullptr;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(loads, 1);
    }
}

// The file replaced while the device is away re-enumerating after its boot
// download: it is programmed with the image it took the boot program from.
TEST_F(ToolTest, FileReplacedDuringTheBootDownloadIsNotWritten)
{
    sim::attach(boot_pid);
    auto sent = images::merged(wire::flash_part_offset + 1000, 1);
    std::string path = write_file("fw.bin", sent);
    pause_hooks::on_pause = [&](uint32_t ms) {
        if (ms == wire::reenumerate_wait_ms)
            write_file("fw.bin", images::merged(wire::flash_part_offset + 1000, 2));
    };
    Run r = run(path);
    pause_hooks::on_pause = nullptr;
    EXPECT_EQ(r.status, 0) << r.out;
    const sim::Device &d = sim::model().devices[0];
    EXPECT_EQ(std::vector<uint8_t>(d.flash.begin(), d.flash.begin() + 1000), images::flash_part(sent));
}

}  // namespace
