// The boot download: what a device in boot identity receives for images of
// every size class, and that a download cut short by a stop is never started.
#include <csignal>

#include "device/boot_download.h"
#include "device/stop.h"
#include "device/usb_connection.h"
#include "process/stop_signals.h"
#include "harness.h"

namespace {

using harness::PrintTo;

class BootDownload : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        sim::attach(sim::boot_pid);
        ASSERT_EQ(flash_open(sim::vendor_id, sim::boot_pid), 0);
    }
    void TearDown() override
    {
        flash_close();
        ToolTest::TearDown();
    }
};

struct SizeCase {
    const char *name;
    uint32_t file_size;
    uint32_t sent;  // bytes of the file sent before the start request
};

class BootSizes : public BootDownload, public testing::WithParamInterface<SizeCase> {};

TEST_P(BootSizes, SendsTheBootProgramIn500ByteChunksThenStarts)
{
    const SizeCase &c = GetParam();
    auto file = images::merged(c.file_size);
    std::string out = harness::captured(
        [&] { EXPECT_EQ(boot_write_image(file.data(), static_cast<uint32_t>(file.size())), 0); });
    EXPECT_EQ(out, "");
    auto t = harness::transfers();
    ASSERT_EQ(t.size(), (c.sent + 499) / 500 + 1);
    for (size_t i = 0; i + 1 < t.size(); i++) {
        uint32_t offset = static_cast<uint32_t>(i) * 500;
        uint32_t addr = 0x140000 + offset;
        SCOPED_TRACE(offset);
        ASSERT_EQ(t[i].request_type, 0x40);
        ASSERT_EQ(t[i].request, 0x00);
        ASSERT_EQ(t[i].value, addr & 0xFFFF);
        ASSERT_EQ(t[i].index, addr >> 16);
        ASSERT_EQ(t[i].length, std::min<uint32_t>(500, c.sent - offset));
        ASSERT_EQ(t[i].timeout_ms, 2u);
    }
    const sim::Event &start = t.back();
    EXPECT_EQ(start.value, 0x2200);
    EXPECT_EQ(start.index, 0x8018);
    EXPECT_EQ(start.data, std::vector<uint8_t>{0x5B});
    EXPECT_EQ(dev().boot_bytes_written, c.sent);
    EXPECT_EQ(std::vector<uint8_t>(dev().boot_mem.begin(), dev().boot_mem.begin() + c.sent),
              std::vector<uint8_t>(file.begin(), file.begin() + c.sent));
    EXPECT_TRUE(dev().started);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootSizes,
                         testing::Values(SizeCase{"merged_image", 409600, 76640},
                                         SizeCase{"exactly_100k_sent_whole", 102400, 102400},
                                         SizeCase{"one_past_100k", 102401, 76640},
                                         SizeCase{"thousand_bytes", 1000, 1000},
                                         SizeCase{"empty_file", 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The chunks around 64 KiB: wIndex carries the address's high half.
TEST_F(BootDownload, AddressCarriesIntoTheIndex)
{
    auto file = images::merged(409600);
    boot_write_image(file.data(), static_cast<uint32_t>(file.size()));
    auto t = harness::transfers();
    EXPECT_EQ(std::make_pair(t[131].value, t[131].index), std::make_pair(uint16_t{0xFFDC}, uint16_t{0x0014}));
    EXPECT_EQ(std::make_pair(t[132].value, t[132].index), std::make_pair(uint16_t{0x01D0}, uint16_t{0x0015}));
}

// A boot program cut short by a stop must never be started: the chunk under
// way goes out whole, and neither a further chunk nor the start request does.
TEST_F(BootDownload, StopEndsTheDownloadBeforeTheStart)
{
    auto file = images::merged(409600);
    stop_on_signals();
    sim::inject({.kind = sim::FaultKind::signal_at, .value = 3, .signo = SIGINT});
    int ret = 0;
    EXPECT_EQ(harness::captured([&] { ret = boot_write_image(file.data(), static_cast<uint32_t>(file.size())); }), "");
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(harness::trace(), "boot boot boot");
    EXPECT_EQ(dev().boot_bytes_written, 1500u);
    EXPECT_FALSE(dev().started);
}

}  // namespace
