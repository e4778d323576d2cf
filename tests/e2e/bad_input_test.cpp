// Bad input through the real binary: paths that are not images, standard
// descriptors left closed, output that cannot be written, and images around
// every boundary of the layout.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace e2e_test {
namespace {

using e2e_test::PrintTo;

// A boot device on the bus: any USB traffic at all would show as its boot download.
class BadPath : public EndToEnd {
protected:
    void expect_no_usb()
    {
        EXPECT_EQ(sim::model().log.size(), 0u);
        EXPECT_EQ(testbed.opens(0), 0);
        EXPECT_FALSE(sim::model().devices[0].started);
    }
};

TEST_F(BadPath, WhatIsNotARegularFileIsRefusedBeforeAnyUsb)
{
    std::string dir = testbed.temp_path("a_directory");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string fifo = testbed.temp_path("a_fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"directory", dir},
        // Opened for reading, a FIFO without a writer would block the tool for good.
        {"fifo_without_writer", fifo},
        {"endless_character_device", "/dev/zero"},
    };
    sim::attach(sim::boot_pid);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::RunOptions opt;
        opt.limit = std::chrono::seconds(10);
        e2e::Run r = testbed.run({c.path}, opt);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, texts::file_not_regular(c.path));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, failed);
        expect_no_usb();
    }
}

TEST_F(BadPath, HelpAndVersionAloneExitZeroWithoutUsb)
{
    sim::attach(sim::boot_pid);
    e2e::Run help = testbed.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with(texts::help_head)) << help.out;
    e2e::Run h = testbed.run({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);
    e2e::Run version = testbed.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, texts::version(ZIMFLASH_VERSION));
    expect_no_usb();
}

// An option word after the image was meant as an option: refused in one line
// before the tool looks at the bus, whatever the option.
TEST_F(BadPath, AnOptionAfterTheImageIsRefusedBeforeAnyUsb)
{
    std::string image = testbed.write_file("image.bin", images::merged(e2e::flash_part_offset + payload_bytes));
    sim::attach(sim::boot_pid);
    const struct {
        std::vector<std::string> after;  // the words after the image
        const char *refused;
    } cases[] = {
        {{"--port", "1-3"}, "--port"}, {{"--verify", image}, "--verify"}, {{"--read", "y"}, "--read"},
        {{"--wait", "5"}, "--wait"},   {{"--list"}, "--list"},           {{"-x"}, "-x"},
        {{"-"}, "-"},                  {{"--"}, "--"},                   {{"--help"}, "--help"},
        {{"extra", "--port=1-1"}, "--port=1-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refused);
        std::vector<std::string> args = {image};
        args.insert(args.end(), c.after.begin(), c.after.end());
        e2e::Run r = testbed.run(args);
        EXPECT_EQ(r.out, texts::option_after_image(c.refused));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, failed);
        expect_no_usb();
    }
}

std::string contents(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// An update with the bootloader in place.
class OddStart : public EndToEnd {
protected:
    void SetUp() override
    {
        build_image(payload_bytes - 4);
        seed_flash(sim::attach(sim::flash_pid), e2e::app_flash_addr);
        want = flashed(sim::model().devices[0].flash, e2e::app_offset);
    }

    void expect_image_in_flash()
    {
        const sim::Device &d = sim::model().devices[0];
        EXPECT_TRUE(same_flash(d.flash, want));
        expect_sound(d);
    }

    std::vector<uint8_t> want;
};

// A descriptor the caller left closed is taken by the next open: without
// care, the tool's output would go into the image or into the device node.
// With Debian's libusb the first open after the checks is libusb_init's
// eventfd, so the output would go there; what the operator relies on is
// checked here: the update, the image and the node are as they should be.
TEST_F(OddStart, AStandardDescriptorClosedAtStartChangesNothing)
{
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        sim::model().devices[0].flash = std::vector<uint8_t>(sim::flash_bytes, 0xFF);
        seed_flash(sim::model().devices[0], e2e::app_flash_addr);
        e2e::RunOptions opt = unpaced();
        opt.closed_fds = {fd};
        e2e::Run r = run(opt);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, fd == 1 ? "" : std::string(update_head) + success);
        expect_image_in_flash();
        EXPECT_EQ(contents(image_path), std::string(image.begin(), image.end()));
        std::vector<std::string> nodes = testbed.node_files();
        ASSERT_FALSE(nodes.empty());
        for (const std::string &node : nodes)
            EXPECT_EQ(contents(node), "") << node;
    }
}

struct OutputCase {
    const char *name;
    e2e::Stdout out;
    bool read_back_corrupt;
    int status;
};

class OutputFails : public OddStart, public testing::WithParamInterface<OutputCase> {};

// The tool cannot tell its operator anything, yet the update runs to its end
// and the status alone tells how it went.
TEST_P(OutputFails, TheUpdateRunsToItsEndAndTheStatusTellsTheOutcome)
{
    const OutputCase &c = GetParam();
    if (c.read_back_corrupt)
        sim::inject({sim::FaultKind::corrupt_read, sim::Cmd::read, static_cast<int>(e2e::app_flash_addr + 0x100)});
    e2e::RunOptions opt = unpaced();
    opt.out = c.out;
    e2e::Run r = run(opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    expect_image_in_flash();
    const std::vector<sim::Cmd> &cmds = sim::model().devices[0].commands;
    // The bootloader check's 112 reads (sector 0 alike, then the rest of the
    // bootloader), then all 17 chunks of the payload read back.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), sim::Cmd::read), 16 + 96 + 17);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), sim::Cmd::program), 17);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFails,
                         testing::Values(OutputCase{"closed_pipe_good_update", e2e::Stdout::broken_pipe, false, 0},
                                         OutputCase{"closed_pipe_failed_verify", e2e::Stdout::broken_pipe, true,
                                                    failed},
                                         OutputCase{"dev_full_good_update", e2e::Stdout::full_device, false, 0},
                                         OutputCase{"dev_full_failed_verify", e2e::Stdout::full_device, true,
                                                    failed}),
                         case_name);

// Images around every boundary of the layout, the unit tier's table: each is
// either rejected before anything is erased, having cost the device at most the
// init and the bootloader check, or written and verified; --inspect told
// which beforehand, without opening the device.
class Images : public EndToEnd, public testing::WithParamInterface<images::BoundaryCase> {};

TEST_P(Images, AreRejectedBeforeAnyEraseOrWritten)
{
    const images::BoundaryCase &c = GetParam();
    use_image(c.image);
    sim::Device &dev = sim::attach(sim::flash_pid);
    if (c.bootloader_in_flash)
        seed_bootloader(dev);
    std::vector<uint8_t> before = dev.flash;
    e2e::RunOptions opt = unpaced();

    // --inspect first, on the same file: its verdict is this update's, but
    // for an image that ends within a bootloader this flash holds, which a
    // file alone cannot tell and the report flags.
    e2e::Run inspected = testbed.run({"--json", "--inspect", image_path});
    nlohmann::json o = nlohmann::json::parse(inspected.out, nullptr, false);
    ASSERT_TRUE(o.is_object()) << inspected.out;
    bool taken_here = o["accepted"] == true && !(c.bootloader_in_flash && o["bootloader_only"] == true);
    EXPECT_EQ(taken_here, c.output.empty()) << inspected.out;
    EXPECT_EQ(inspected.status, o["accepted"] == true ? 0 : failed);
    EXPECT_EQ(testbed.opens(0), 0);

    e2e::Run r = run(opt);

    const sim::Device &d = sim::model().devices[0];
    expect_sound(d);
    if (c.output.empty()) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.starts_with(texts::init)) << r.out;
        EXPECT_TRUE(r.out.ends_with("\n" + std::string(texts::verify_step) + texts::success)) << r.out;
        EXPECT_TRUE(same_flash(d.flash, flashed(before, c.bootloader_in_flash ? e2e::app_offset : e2e::flash_part_offset)));
        return;
    }
    std::string want = c.output;
    for (size_t at; (at = want.find("$F")) != std::string::npos;)
        want.replace(at, 2, image_path);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, failed);
    EXPECT_TRUE(same_flash(d.flash, before));
    for (sim::Cmd cmd : d.commands)
        EXPECT_TRUE(cmd == sim::Cmd::init_qr || cmd == sim::Cmd::init || cmd == sim::Cmd::read) << sim::cmd_name(cmd);
}

// The largest image is run with its bootloader in flash, the one long case
// (some 1,500 commands for the 172 KiB past the bootloader), so that its
// 28 KiB do not add some 240 more; the whole 28 KiB flash image is written
// by bootloader_differs_at_0x39000.
std::vector<images::BoundaryCase> through_the_binary()
{
    std::vector<images::BoundaryCase> cases = images::boundary_cases();
    for (images::BoundaryCase &c : cases)
        c.bootloader_in_flash = c.bootloader_in_flash || c.name == "largest";
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Images, testing::ValuesIn(through_the_binary()), case_name);

}  // namespace
}  // namespace e2e_test
