// Bad input through the real binary: paths that are not images, standard
// descriptors left closed, output that cannot be written, and images around
// every boundary of the layout.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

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
        EXPECT_EQ(bench.opens(0), 0);
        EXPECT_FALSE(sim::model().devices[0].started);
    }
};

TEST_F(BadPath, WhatIsNotARegularFileIsRefusedBeforeAnyUsb)
{
    std::string dir = bench.temp_path("a_directory");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string fifo = bench.temp_path("a_fifo");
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
        e2e::Run r = bench.run({c.path}, opt);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "File " + c.path + " is not a regular file\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, failed);
        expect_no_usb();
    }
}

TEST_F(BadPath, HelpAndVersionAloneExitZeroWithoutUsb)
{
    sim::attach(sim::boot_pid);
    e2e::Run help = bench.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: zimflash <image.bin>\n")) << help.out;
    e2e::Run version = bench.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("zimflash ") + ZIMFLASH_VERSION + "\n");
    expect_no_usb();
}

std::string contents(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// An update with the bootloader in place: a few seconds of real time.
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
        e2e::RunOptions opt;
        opt.closed_fds = {fd};
        e2e::Run r = run(opt);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, fd == 1 ? "" : std::string(update_head) + success);
        expect_image_in_flash();
        EXPECT_EQ(contents(image_path), std::string(image.begin(), image.end()));
        std::vector<std::string> nodes = bench.node_files();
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
    e2e::RunOptions opt;
    opt.out = c.out;
    e2e::Run r = run(opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    expect_image_in_flash();
    const std::vector<sim::Cmd> &cmds = sim::model().devices[0].commands;
    // The bootloader check's 16 reads, then all 17 chunks of the payload read back.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), sim::Cmd::read), 16 + 17);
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

// Images around every boundary of the layout, as the unit tier has them. An
// image is either rejected before anything is erased, having cost the device
// at most the init and the bootloader check, or written and verified.
struct ImageCase {
    const char *name;
    std::vector<uint8_t> image;
    bool bootloader_in_flash;
    std::string output;  // "" for a good update; $F is the path
};

class Images : public EndToEnd, public testing::WithParamInterface<ImageCase> {};

TEST_P(Images, AreRejectedBeforeAnyEraseOrWritten)
{
    const ImageCase &c = GetParam();
    use_image(c.image);
    sim::Device &dev = sim::attach(sim::flash_pid);
    if (c.bootloader_in_flash)
        seed_flash(dev, std::min<uint32_t>(e2e::app_flash_addr, static_cast<uint32_t>(image.size()) - e2e::flash_part_offset));
    std::vector<uint8_t> before = dev.flash;
    e2e::RunOptions opt;
    opt.limit = std::chrono::minutes(5);

    e2e::Run r = run(opt);

    const sim::Device &d = sim::model().devices[0];
    expect_sound(d);
    if (c.output.empty()) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.starts_with("init device ...\n")) << r.out;
        EXPECT_TRUE(r.out.ends_with("\nverify ...\ndownload successful!\n")) << r.out;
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

std::vector<uint8_t> merged(uint32_t size)
{
    return e2e::make_image(size, size);
}

std::vector<uint8_t> changed(std::vector<uint8_t> img, size_t at)
{
    img[at] ^= 1;
    return img;
}

std::vector<uint8_t> reversed_trailer(std::vector<uint8_t> img)
{
    std::reverse(img.end() - 4, img.end());
    return img;
}

const std::string not_correct = "$F file is not correct!!!\n";
const std::string no_payload_0 = "init device ...\n$F has no firmware past offset 0x32000 to write !!!\n";
const std::string no_payload_7 = "init device ...\n$F has no firmware past offset 0x39000 to write !!!\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Images,
    testing::Values(
        ImageCase{"empty", {}, false, not_correct},
        ImageCase{"three_bytes", {1, 2, 3}, false, not_correct},
        ImageCase{"only_a_trailer", {0xFF, 0xFF, 0xFF, 0xFF}, false, no_payload_0},
        ImageCase{"trailer_reversed", reversed_trailer(merged(0x32000 + 1000)), false, not_correct},
        ImageCase{"one_byte_changed", changed(merged(0x32000 + 1000), 0x32100), false, not_correct},
        ImageCase{"boot_area_byte_changed", changed(merged(0x32000 + 1000), 5), false, not_correct},
        ImageCase{"just_short_of_the_flash_image", merged(0x32000 - 1), false, no_payload_0},
        ImageCase{"ends_at_the_flash_image", merged(0x32000), false, no_payload_0},
        ImageCase{"one_flash_byte", merged(0x32000 + 1), false, ""},
        ImageCase{"four_flash_bytes", merged(0x32000 + 4), false, ""},
        ImageCase{"ends_before_the_first_sector_ends", merged(0x32000 + 4095), false, ""},
        ImageCase{"bootloader_kept_short_of_the_rest", merged(0x39000 - 1), true, no_payload_7},
        ImageCase{"bootloader_kept_nothing_after_it", merged(0x39000), true, no_payload_7},
        ImageCase{"bootloader_kept_one_byte_after_it", merged(0x39000 + 1), true, ""},
        // The whole 28 KiB flash image: about twelve seconds.
        ImageCase{"bootloader_differs_at_0x39000", merged(0x39000), false, ""},
        // The one long case, some 75 s: 172 KiB past the bootloader, which is
        // kept so that its 28 KiB do not add another 12 s.
        ImageCase{"largest", merged(409600), true, ""},
        ImageCase{"one_byte_too_large", merged(409601), false, "Firm bin file read err\n"}),
    case_name);

}  // namespace
}  // namespace e2e_test
