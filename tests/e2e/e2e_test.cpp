// The real zimflash on the real libusb against the simulated device under
// umockdev: whole updates from each identity, a missing device, and a
// read-back that does not verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

#include <libusb.h>

#include "bench.h"
#include "image.h"
#include "sim_device.h"

namespace {

// 17 program chunks, the last one half full, over two sectors: small enough
// for a few seconds of the tool's real 50 ms pauses.
constexpr uint32_t payload_bytes = 0x1080;

constexpr const char *update_head =
    "init device ...\n"
    "\rerase [50%]\rerase [100%]\n"
    "\rwrite addr [1%]\rwrite addr [7%]\rwrite addr [13%]\rwrite addr [19%]\rwrite addr [25%]"
    "\rwrite addr [31%]\rwrite addr [37%]\rwrite addr [43%]\rwrite addr [49%]\rwrite addr [55%]"
    "\rwrite addr [61%]\rwrite addr [67%]\rwrite addr [73%]\rwrite addr [79%]\rwrite addr [85%]"
    "\rwrite addr [91%]\rwrite addr [97%]\n"
    "verify ...\n";
constexpr const char *replug_msg =
    "Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!\n";

// The tool returns -1 from main on every failure.
constexpr int failed = 255;

class EndToEnd : public testing::Test {
protected:
    e2e::Bench bench;
    std::vector<uint8_t> image;
    std::string image_path;

    void make_image(uint32_t bytes)
    {
        image = e2e::make_image(bytes, 0xC0FFEE);
        image_path = bench.write_file("image.bin", image);
    }

    // The first bytes of the image's flash part are in flash before the run.
    void seed_flash(sim::Device &d, uint32_t bytes)
    {
        std::copy_n(image.begin() + e2e::flash_part_offset, bytes, d.flash.begin());
    }

    // flash once the image from file offset `from` on is at its flash address.
    std::vector<uint8_t> flashed(std::vector<uint8_t> flash, uint32_t from)
    {
        std::copy(image.begin() + from, image.end(), flash.begin() + (from - e2e::flash_part_offset));
        return flash;
    }

    e2e::Run run()
    {
        e2e::Run r = bench.run({image_path});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(bench.host_errors(), std::vector<std::string>{});
        return r;
    }

    static void expect_sound(const sim::Device &d)
    {
        EXPECT_EQ(d.protocol_errors, std::vector<std::string>{});
        // Programming over bytes that were not erased would leave them wrong on a real part.
        EXPECT_EQ(d.program_conflicts, 0u);
    }
};

// Flash compared by first differing address: a 1 MiB dump helps nobody.
testing::AssertionResult same_flash(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
    auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g == got.end() && w == want.end())
        return testing::AssertionSuccess();
    if (g == got.end() || w == want.end())
        return testing::AssertionFailure() << "sizes differ: " << got.size() << " vs " << want.size();
    char at[80];
    snprintf(at, sizeof at, "flash differs first at 0x%06zX: 0x%02X, expected 0x%02X", size_t(g - got.begin()), *g,
             *w);
    return testing::AssertionFailure() << at;
}

struct UpdateCase {
    const char *name;
    uint16_t pid;          // identity the device is attached in
    uint32_t seed_bytes;   // of the image's flash part, in flash beforehand
    uint32_t image_bytes;
    uint32_t flashed_from; // file offset from which the image lands in flash
    const char *before;    // printed before the update proper
    std::vector<sim::Fault> faults = {};
    int unanswered = 0;    // transfers the device lets time out
};

void PrintTo(const UpdateCase &c, std::ostream *os)
{
    *os << c.name;
}

class Update : public EndToEnd, public testing::WithParamInterface<UpdateCase> {};

TEST_P(Update, WritesTheFlashPartAndReportsSuccess)
{
    const UpdateCase &c = GetParam();
    make_image(c.image_bytes);
    sim::Device &dev = sim::attach(c.pid);
    seed_flash(dev, c.seed_bytes);
    std::vector<uint8_t> want = flashed(dev.flash, c.flashed_from);
    for (const sim::Fault &f : c.faults)
        sim::inject(f);

    e2e::Run r = run();

    EXPECT_EQ(r.out, std::string(c.before) + update_head + "download successful!\n");
    EXPECT_EQ(r.status, 0);
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(same_flash(d.flash, want));
    expect_sound(d);
    EXPECT_EQ(std::count_if(sim::model().log.begin(), sim::model().log.end(),
                            [](const sim::Event &e) { return e.result == LIBUSB_ERROR_TIMEOUT; }),
              c.unanswered);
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
        UpdateCase{"flash_identity_bootloader_kept", sim::flash_pid, e2e::app_flash_addr,
                   e2e::app_offset + payload_bytes, e2e::app_offset, ""},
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
        // Sector 0 already matches the image, so only the fallback identity's
        // erase ahead of the check has the tool write from flash 0; without it
        // the tool would look past 0x39000 of an image that ends before that.
        UpdateCase{"fallback_identity_erases_sector_0_first", sim::fallback_pid, 0x1000,
                   e2e::flash_part_offset + payload_bytes, e2e::flash_part_offset, "\rerase [100%]\n"},
        // The boot program goes to memory, the device re-enumerates, then the update.
        UpdateCase{"boot_identity_then_flash_identity", sim::boot_pid, 0, e2e::flash_part_offset + payload_bytes,
                   e2e::flash_part_offset, ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct MissingCase {
    const char *name;
    std::vector<uint16_t> attached;
    std::vector<sim::Fault> faults;
};

void PrintTo(const MissingCase &c, std::ostream *os)
{
    *os << c.name;
}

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
                         [](const auto &info) { return std::string(info.param.name); });

struct VerifyCase {
    const char *name;
    uint32_t seed_bytes;
    uint32_t image_bytes;
    uint32_t flashed_from;
    const char *after;        // printed after the verify line
    bool sector_0_blanked;    // a bootloader that may be bad must not boot
};

void PrintTo(const VerifyCase &c, std::ostream *os)
{
    *os << c.name;
}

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

    e2e::Run r = run();

    EXPECT_EQ(r.out, std::string(update_head) + "verify err, download faild\n" + c.after);
    EXPECT_EQ(r.status, failed);
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(same_flash(d.flash, want));
    expect_sound(d);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyFailure,
    testing::Values(VerifyCase{"bootloader_written_is_erased_again", 0, e2e::flash_part_offset + payload_bytes,
                               e2e::flash_part_offset, "\rerase [100%]\n", true},
                    VerifyCase{"bootloader_kept_is_left_alone", e2e::app_flash_addr,
                               e2e::app_offset + payload_bytes, e2e::app_offset, "", false}),
    [](const auto &info) { return std::string(info.param.name); });

// The bench's checksum against the published check value of JAMCRC: a wrong
// one would have every run above fail on the image, not on the tool.
TEST(ImageMaker, ChecksumHasTheKnownCheckValue)
{
    const char *check = "123456789";
    EXPECT_EQ(e2e::jamcrc(reinterpret_cast<const uint8_t *>(check), strlen(check)), 0x340BC6D9u);
}

}  // namespace

int main(int argc, char **argv)
{
    e2e::enter_mock_environment(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
