// Updates that write less, through the real libusb: --changed-only on a unit
// that holds all of the image but one sector, --skip-blank on a padded image,
// and a station that passes both on to its runs.
#include <fstream>
#include <iterator>

#include "fixture.h"

namespace e2e_test {
namespace {

using e2e_test::PrintTo;

constexpr uint32_t changed_at = e2e::app_flash_addr + 0x1010;
// The whole-image payload padded with 0xFF from its second page to the end of
// its first sector: fifteen pages the erase leaves as they are.
constexpr uint32_t padding_from = 0x100, padding_to = 0x1000;

int count(const sim::Device &d, sim::Cmd cmd)
{
    return static_cast<int>(std::count(d.commands.begin(), d.commands.end(), cmd));
}

std::string contents(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class WriteLess : public EndToEnd {
protected:
    std::string records() { return testbed.temp_path("records.jsonl"); }
    e2e::Run run_with(const std::vector<std::string> &options)
    {
        std::vector<std::string> args = {"--result", records()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(image_path);
        e2e::Run r = testbed.run(args, unpaced());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(testbed.host_errors(), std::vector<std::string>{});
        return r;
    }
    void expect_counts(const std::string &sectors, const std::string &pages)
    {
        std::string rec = contents(records());
        EXPECT_NE(rec.find("\"sectors_skipped\":" + sectors + ",\"pages_skipped\":" + pages + ","), std::string::npos)
            << rec;
    }
};

// The bootloader and the first sector after it are in flash already: one
// read pass, then the one sector that differs is erased, programmed and read.
TEST_F(WriteLess, ChangedOnlyWritesTheOneSectorThatDiffers)
{
    build_image(payload_bytes - 4);
    sim::Device &dev = sim::attach(flash_pid);
    seed_flash(dev, static_cast<uint32_t>(image.size() - e2e::flash_part_offset));
    dev.flash[changed_at] ^= 0xFF;
    std::vector<uint8_t> want = flashed(dev.flash, e2e::flash_part_offset);
    e2e::Run r = run_with({"--changed-only"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(std::string(texts::erase_one) + texts::write_at(1) + "\n" + texts::verify_step +
                                success))
        << r.out;
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(same_flash(d.flash, want));
    expect_sound(d);
    EXPECT_EQ(count(d, sim::Cmd::sector_erase), 1);
    EXPECT_EQ(count(d, sim::Cmd::program), 1);
    // The check's 112, the 17 of the region, the sector's one.
    EXPECT_EQ(count(d, sim::Cmd::read), 112 + 17 + 1);
    expect_counts("1", "0");
}

// Fifteen pages of 0xFF are not programmed; every page is read back.
TEST_F(WriteLess, SkipBlankLeavesThePaddingToTheErase)
{
    use_image(images::padded(images::merged(e2e::flash_part_offset + payload_bytes, 0xC0FFEE), padding_from,
                             padding_to));
    sim::Device &dev = sim::attach(flash_pid);
    std::vector<uint8_t> want = flashed(dev.flash, e2e::flash_part_offset);
    e2e::Run r = run_with({"--skip-blank"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(texts::verify_step + std::string(success))) << r.out;
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(same_flash(d.flash, want));
    expect_sound(d);
    EXPECT_EQ(count(d, sim::Cmd::sector_erase), 2);
    EXPECT_EQ(count(d, sim::Cmd::program), 17 - 15);
    EXPECT_EQ(count(d, sim::Cmd::read), 16 + 17);
    expect_counts("0", "15");
}

// The station's run for a port is given both options: its record says what
// it left, and its lines show the read that compared the flash.
TEST_F(WriteLess, TheStationPassesBothOnToEachRun)
{
    build_image(payload_bytes - 4);
    sim::Device &dev = sim::attach(flash_pid);
    seed_flash(dev, static_cast<uint32_t>(image.size() - e2e::flash_part_offset));
    std::vector<uint8_t> want = dev.flash;
    e2e::Run r = run_with({"--all", "--changed-only", "--skip-blank"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The read that compares is the check's, with its percent.
    EXPECT_NE(r.out.find(" check 100%\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" erase"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("1 updated, 0 failed\n")) << r.out;
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(same_flash(d.flash, want));
    EXPECT_EQ(count(d, sim::Cmd::sector_erase) + count(d, sim::Cmd::program), 0);
    expect_counts("2", "0");
}


// A station's run is given --skip-blank alone too: the padding is left to
// the erase, and the record counts the pages.
TEST_F(WriteLess, TheStationPassesSkipBlankOnAlone)
{
    use_image(images::padded(images::merged(e2e::flash_part_offset + payload_bytes, 0xC0FFEE), padding_from,
                             padding_to));
    sim::Device &dev = sim::attach(flash_pid);
    std::vector<uint8_t> want = flashed(dev.flash, e2e::flash_part_offset);
    e2e::Run r = run_with({"--all", "--skip-blank"});
    EXPECT_TRUE(r.out.ends_with("1 updated, 0 failed\n")) << r.out;
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(same_flash(d.flash, want));
    EXPECT_EQ(count(d, sim::Cmd::program), 17 - 15);
    expect_counts("0", "15");
}

}  // namespace
}  // namespace e2e_test
