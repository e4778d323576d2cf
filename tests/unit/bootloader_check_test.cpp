// The bootloader check decides on all 28 KiB of it, against the image as
// loaded: a sector 0 alike over sectors 1 to 6 unlike, or a file replaced
// after it was loaded, still ends with the flash holding the image.
#include <filesystem>

#include "harness.h"
#include "tool_texts.h"

namespace {

using namespace harness::table_words;

using wire::flash_part_offset;
using wire::sector_bytes;
constexpr uint32_t bootloader_bytes = wire::app_flash_addr;
constexpr uint32_t image_bytes = harness::usual_image_bytes;
constexpr uint32_t payload_bytes = image_bytes - flash_part_offset;  // 8 sectors written whole

class BootloaderCheck : public ToolTest {
protected:
    bool flash_holds(const std::vector<uint8_t> &img)
    {
        auto part = images::flash_part(img);
        return std::equal(part.begin(), part.end(), dev().flash.begin());
    }
};

struct UnlikeCase {
    const char *name;
    std::function<void(std::vector<uint8_t> &flash)> spoil;  // flash 0x1000..0x6FFF after the image's bootloader
};

class SectorZeroAlike : public BootloaderCheck, public testing::WithParamInterface<UnlikeCase> {};

// The rest of the bootloader unlike the image's: the whole image is written.
TEST_P(SectorZeroAlike, RestUnlikeWritesTheWholeImage)
{
    auto img = images::merged(image_bytes);
    sim::attach(sim::flash_pid);
    auto boot = images::bootloader(img);
    std::copy(boot.begin(), boot.end(), dev().flash.begin());
    GetParam().spoil(dev().flash);
    Run r = run(write_file("fw.bin", img));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(std::string(texts::verify_step) + texts::success)) << r.out;
    EXPECT_TRUE(flash_holds(img));
    EXPECT_EQ(harness::sequence(), prepare + reads(0, sector_bytes) + reads(sector_bytes, bootloader_bytes - sector_bytes) +
                                       erases(0, payload_bytes / sector_bytes + 1) + payload_programs(0, payload_bytes) +
                                       reads(0, payload_bytes) + Seq{"feat 0100"});
}

void flip(std::vector<uint8_t> &flash, uint32_t addr)
{
    flash[addr] ^= 0x01;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SectorZeroAlike,
    testing::Values(UnlikeCase{"first_byte_of_sector_1", [](auto &f) { flip(f, 0x1000); }},
                    UnlikeCase{"last_byte_of_sector_1", [](auto &f) { flip(f, 0x1FFF); }},
                    UnlikeCase{"first_byte_of_sector_6", [](auto &f) { flip(f, 0x6000); }},
                    UnlikeCase{"last_byte_of_sector_6", [](auto &f) { flip(f, 0x6FFF); }},
                    UnlikeCase{"blank_past_sector_0",
                               [](auto &f) { std::fill(f.begin() + 0x1000, f.begin() + 0x7000, 0xFF); }},
                    UnlikeCase{"older_bootloader_past_sector_0",
                               [](auto &f) {
                                   auto old = images::bootloader(images::merged(image_bytes, 9));
                                   std::copy(old.begin() + 0x1000, old.end(), f.begin() + 0x1000);
                               }}),
    [](const auto &info) { return std::string(info.param.name); });

// All 28 KiB alike: kept, after the 16 reads of sector 0 and 96 more.
TEST_F(BootloaderCheck, AllOfItAlikeIsKept)
{
    auto img = images::merged(image_bytes);
    sim::attach(sim::flash_pid);
    auto boot = images::bootloader(img);
    std::copy(boot.begin(), boot.end(), dev().flash.begin());
    Run r = run(write_file("fw.bin", img));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(harness::sequence(), prepare + reads(0, sector_bytes) + reads(sector_bytes, bootloader_bytes - sector_bytes) +
                                       erases(0x7000, 1) + payload_programs(0x7000, 1000) + reads(0x7000, 1000) +
                                       Seq{"feat 0100"});
    EXPECT_TRUE(flash_holds(img));
}

// The file is replaced once the tool has loaded it, by one of the same size
// whose bootloader the flash holds. The check compares the flash with the
// bytes loaded, which get written, not with the file as it now is.
TEST_F(BootloaderCheck, FileReplacedAfterLoadingIsDecidedOnTheLoadedBytes)
{
    auto loaded = images::merged(image_bytes, 1);
    auto replacement = images::merged(image_bytes, 2);
    sim::attach(sim::flash_pid);
    auto boot = images::bootloader(replacement);
    std::copy(boot.begin(), boot.end(), dev().flash.begin());
    std::string path = write_file("fw.bin", loaded);
    bool replaced = false;
    file_hooks::after_read = [&](int, ssize_t result) {
        if (result == 0 && !replaced) {
            replaced = true;
            write_file("fw.bin", replacement);
        }
        return result;
    };
    Run r = run(path);
    file_hooks::after_read = nullptr;
    EXPECT_TRUE(replaced);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(flash_holds(loaded));
    Seq s = harness::sequence();
    EXPECT_NE(std::find(s.begin(), s.end(), "program 00000000+256"), s.end()) << "the bootloader was not written";
}

}  // namespace
