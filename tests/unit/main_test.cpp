// The command line and the walk through the device's identities: boot, then
// flash, then fallback, one connection at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;

const std::string replug = texts::replug;
const std::string update_1000 = texts::update_1000;

TEST_F(ToolTest, ArgumentAndFileChecksComeBeforeAnyUsb)
{
    std::string fifo = dir + "/fifo.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string version = std::string("zimflash ") + ZIMFLASH_VERSION + "\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string output;
        int status = 255;
    } cases[] = {
        {"no_argument", {}, "Please use \"sudo ./zimflash  binfile\" to burn bin file !!!\n"},
        {"missing_file", {dir + "/none.bin"}, "File " + dir + "/none.bin does not exist\n"},
        {"directory", {dir}, "File " + dir + " is not a regular file\n"},
        // Never opened: a FIFO without a writer would block the tool for good.
        {"fifo_without_writer", {fifo}, "File " + fifo + " is not a regular file\n"},
        {"endless_device", {"/dev/zero"}, "File /dev/zero is not a regular file\n"},
        {"version", {"--version"}, version, 0},
        {"help_is_only_taken_alone", {"--help", "more"}, "File --help does not exist\n"},
        {"help_as_a_path", {"./--help"}, "File ./--help does not exist\n"},
    };
    sim::attach(sim::flash_pid);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Run r = run(c.args);
        EXPECT_EQ(r.out, c.output);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
}

TEST_F(ToolTest, HelpPrintsTheUsageAndTouchesNoUsb)
{
    sim::attach(sim::flash_pid);
    Run r = run(std::vector<std::string>{"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: zimflash <image.bin>\n", 0), 0u) << r.out;
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
}

// The tool's own output must never reach the image or a device node that
// took the place of a standard descriptor.
TEST_F(ToolTest, ClosedStandardDescriptorsAreHeldOnDevNull)
{
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    close(STDERR_FILENO);
    char name[] = "zimflash", arg[] = "--version";
    char *argv[] = {name, arg, nullptr};
    int ret = zimflash_main(2, argv);
    struct stat held, null_dev;
    bool have_held = fstat(STDERR_FILENO, &held) == 0;
    dup2(saved, STDERR_FILENO);
    close(saved);
    ASSERT_EQ(ret, 0);
    ASSERT_TRUE(have_held);
    ASSERT_EQ(stat("/dev/null", &null_dev), 0);
    EXPECT_EQ(held.st_rdev, null_dev.st_rdev);
}

// Root reads any file, so the check is made by an unprivileged child.
TEST_F(ToolTest, UnreadableFileIsReportedAsSuch)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop privileges";
    std::string path = write_file("fw.bin", images::merged(wire::flash_part_offset + 1000));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        char name[] = "zimflash";
        char *argv[] = {name, path.data(), nullptr};
        int ret = zimflash_main(2, argv);
        fflush(stdout);
        _exit(ret & 0xFF);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(text, "File " + path + " is not readable\n");
}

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
        WalkCase{"fallback_identity", {{fallback_pid}}, {}, "\rerase [100%]\n" + update_1000, 0, {fallback_pid}},
        WalkCase{"both_flash_identities", {{fallback_pid}, {flash_pid}}, {},
                 texts::found_mixed(2, "1-2", "flash") + update_1000, 0, {flash_pid}},
        WalkCase{"boot_then_flash", {{boot_pid}}, {}, update_1000, 0, {boot_pid, flash_pid}},
        WalkCase{"boot_then_fallback", {{boot_pid, true, fallback_pid}}, {}, "\rerase [100%]\n" + update_1000, 0,
                 {boot_pid, fallback_pid}},
        WalkCase{"boot_never_returns", {{boot_pid}}, {{sim::FaultKind::never_returns}}, replug, 255, {boot_pid}},
        WalkCase{"boot_returns_too_late", {{boot_pid, true, flash_pid, 1500}}, {}, replug, 255, {boot_pid}},
        WalkCase{"no_device", {}, {}, replug, 255, {}},
        WalkCase{"not_openable", {{flash_pid, false}}, {}, replug, 255, {}},
        WalkCase{"context_creation_fails", {{flash_pid}}, {{sim::FaultKind::init_fails}},
                 "flash ctx err\nflash ctx err\nflash ctx err\n" + replug, 255, {}},
        WalkCase{"fallback_erase_fails", {{fallback_pid}}, {{sim::FaultKind::busy, sim::Cmd::sector_erase, sim::forever}},
                 "\rerase [100%]\nPlease re-plug the device !!!!\n", 255, {fallback_pid}}),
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

}  // namespace
