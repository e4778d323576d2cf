// A whole update from main on a device in flash identity: the traffic in
// order, the output byte for byte, the flash afterwards, and every failure.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "firmware/update.h"
#include "device/usb_connection.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;
using harness::Seq;
using harness::operator+;
using harness::erases;
using harness::programs;
using harness::reads;

// What the device sees before the erase: status signal, init, status signal,
// then the bootloader check's read of sector 0.
const Seq preamble = harness::prepare + reads(0, 4096);
// With sector 0 alike, the check reads the rest of the bootloader as well.
const Seq kept_preamble = preamble + reads(0x1000, 0x6000);

class Update : public ToolTest {
protected:
    std::vector<uint8_t> flash(uint32_t from, uint32_t len)
    {
        return std::vector<uint8_t>(dev().flash.begin() + from, dev().flash.begin() + from + len);
    }
    // Flash 0x0000 to 0x6FFF already hold this image's bootloader.
    void keep_bootloader(const std::vector<uint8_t> &img)
    {
        auto part = images::bootloader(img);
        std::copy(part.begin(), part.end(), dev().flash.begin());
    }
};

TEST_F(Update, WholeImageIsWrittenFromFlashAddressZero)
{
    sim::attach(sim::flash_pid);
    auto img = images::merged(wire::flash_part_offset + 1000);
    Run r = run(write_file("fw.bin", img));
    EXPECT_EQ(r.out, texts::update_1000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(harness::sequence(), preamble + erases(0, 1) + programs(0, 1000) + reads(0, 1000) + Seq{"feat 0100"});
    EXPECT_EQ(flash(0, 1000), images::flash_part(img));
    EXPECT_EQ(flash(1000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
    EXPECT_EQ(dev().program_conflicts, 0u);
}

TEST_F(Update, MatchingBootloaderIsLeftInPlace)
{
    sim::attach(sim::flash_pid);
    auto img = images::merged(0x39000 + 4096);
    keep_bootloader(img);
    auto before = flash(0, 0x7000);
    Run r = run(write_file("fw.bin", img));
    std::string progress;
    for (int p : {1, 7, 13, 19, 26, 32, 38, 44, 51, 57, 63, 69, 76, 82, 88, 94})
        progress += texts::write_at(p);
    EXPECT_EQ(r.out, std::string(texts::init) + texts::erase_two + progress + "\n" + texts::verify_step + texts::success);
    EXPECT_EQ(r.status, 0);
    // A payload of exactly two sectors erases one more.
    EXPECT_EQ(harness::sequence(),
              kept_preamble + erases(0x7000, 2) + programs(0x7000, 4096) + reads(0x7000, 4096) + Seq{"feat 0100"});
    EXPECT_EQ(flash(0, 0x7000), before);
    EXPECT_EQ(flash(0x7000, 4096), std::vector<uint8_t>(img.begin() + 0x39000, img.end()));
}

// 204800 bytes of payload: 51 sectors, 800 chunks each way. Every exchange
// pauses once before its first poll, and every sector erase once after it:
// (3 init + 16 + 51 + 800 + 800 exchanges + 51 erases) x 50 ms = 86050 ms.
TEST_F(Update, LargestImageOnVirtualTime)
{
    sim::attach(sim::flash_pid);
    auto img = images::merged(409600);
    Run r = run(write_file("fw.bin", img));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with(texts::write_at(100) + "\n" + texts::verify_step + texts::success)) << r.out.substr(0, 200);
    EXPECT_EQ(flash(0, 204800), images::flash_part(img));
    EXPECT_EQ(harness::sequence(),
              preamble + erases(0, 51) + harness::payload_programs(0, 204800) + reads(0, 204800) + Seq{"feat 0100"});
    EXPECT_EQ(harness::pauses(), std::vector<uint32_t>(1721, 50));
    EXPECT_EQ(sim::model().now_ms, 86050u);
}

struct FailCase {
    const char *name;
    uint32_t size;                  // of the image
    bool bootloader_in_flash;
    std::vector<sim::Fault> faults;
    std::string output;             // after "init device ...\n" unless rejected before it
    Seq sequence;                   // what the device saw
};

class UpdateFails : public Update, public testing::WithParamInterface<FailCase> {};

TEST_P(UpdateFails, ReportsOnceAndExits255)
{
    const FailCase &c = GetParam();
    sim::attach(sim::flash_pid);
    auto img = images::merged(c.size);
    if (c.bootloader_in_flash)
        keep_bootloader(img);
    for (const auto &f : c.faults)
        sim::inject(f);
    Run r = run(write_file("fw.bin", img));
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(harness::sequence(), c.sequence);
}

using sim::Cmd;
using sim::FaultKind;
constexpr int forever = sim::forever;
const std::string init = texts::init;
const uint32_t small = wire::flash_part_offset + 1000;

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFails,
    testing::Values(
        FailCase{"bootloader_check_read_fails", small, false, {{FaultKind::busy, Cmd::read, forever, 3, 1}},
                 init + texts::read_err + texts::read_err, harness::prepare + reads(0, 768)},
        FailCase{"first_erase_fails", wire::flash_part_offset + 5000, false, {{FaultKind::busy, Cmd::sector_erase, forever}},
                 init + texts::erase_at(50) + "\n", preamble + erases(0, 1)},
        FailCase{"second_chunk_write_fails", small, false, {{FaultKind::busy, Cmd::program, forever, 2}},
                 init + texts::erase_one + texts::first_steps(texts::write_1000, 2) + texts::write_err + texts::erase_one,
                 preamble + erases(0, 1) + programs(0, 512) + erases(0, 1)},
        FailCase{"read_back_fails", small, false, {{FaultKind::poll_fails, Cmd::read, forever, 18}},
                 init + texts::erase_one + texts::write_1000 + texts::verify_step + texts::read_err + texts::read_err +
                     texts::erase_one,
                 preamble + erases(0, 1) + programs(0, 1000) + reads(0, 512) + erases(0, 1)},
        // With the bootloader kept in place, a failure touches nothing below 0x7000.
        FailCase{"write_fails_bootloader_kept", 0x39000 + 1000, true, {{FaultKind::busy, Cmd::program, forever}},
                 init + texts::erase_one + texts::first_steps(texts::write_1000, 1) + texts::write_err,
                 kept_preamble + erases(0x7000, 1) + programs(0x7000, 256)},
        // A bootloader that did not verify is blanked; one kept in place is known good.
        FailCase{"verify_fails_whole_image", small, false, {{FaultKind::corrupt_read, Cmd::read, 0x123, 17}},
                 init + texts::erase_one + texts::write_1000 + texts::verify_step + texts::verify_failed + texts::erase_one,
                 preamble + erases(0, 1) + programs(0, 1000) + reads(0, 1000) + erases(0, 1)},
        FailCase{"verify_fails_bootloader_kept", 0x39000 + 300, true,
                 {{FaultKind::corrupt_read, Cmd::read, 0x7010}},
                 init + texts::erase_one + texts::steps("write addr", {1, 86}) + "\n" + texts::verify_step +
                     texts::verify_failed,
                 kept_preamble + erases(0x7000, 1) + programs(0x7000, 300) + reads(0x7000, 300)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Update, FailedVerifyOfAWholeImageLeavesSectorZeroErased)
{
    sim::attach(sim::flash_pid);
    sim::inject({FaultKind::corrupt_read, Cmd::read, 0x123, 17});
    auto img = images::merged(wire::flash_part_offset + 6000);
    EXPECT_EQ(run(write_file("fw.bin", img)).status, 255);
    EXPECT_EQ(flash(0, 4096), std::vector<uint8_t>(4096, 0xFF));
    auto part = images::flash_part(img);
    EXPECT_EQ(flash(4096, 6000 - 4096), std::vector<uint8_t>(part.begin() + 4096, part.end()));
}

// Sector 0 programmed over a bootloader whose rest was never written: the next
// run must not take it for a bootloader in place and leave the rest blank.
TEST_F(Update, FailedWholeImageWriteIsWrittenWholeByTheNextRun)
{
    sim::attach(sim::flash_pid);
    sim::inject({FaultKind::busy, Cmd::program, forever, 20, 1});
    auto img = images::merged(0x39000 + 4096);
    std::string path = write_file("fw.bin", img);
    Run first = run(path);
    EXPECT_EQ(first.status, 255);
    EXPECT_TRUE(first.out.ends_with(std::string(texts::write_err) + texts::erase_one)) << first.out;
    EXPECT_EQ(flash(0, 4096), std::vector<uint8_t>(4096, 0xFF));

    sim::model().log.clear();
    Run second = run(path);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(harness::sequence()[21], "erase 00000000");
    EXPECT_EQ(flash(0, 0x7000 + 4096), images::flash_part(img));
}

TEST_F(Update, FailedVerifyWithTheBootloaderKeptLeavesItAlone)
{
    sim::attach(sim::flash_pid);
    sim::inject({FaultKind::corrupt_read, Cmd::read, 0x7010});
    auto img = images::merged(0x39000 + 300);
    keep_bootloader(img);
    auto before = flash(0, 0x7000);
    EXPECT_EQ(run(write_file("fw.bin", img)).status, 255);
    EXPECT_EQ(flash(0, 0x7000), before);
}

// Images around every boundary of the layout: rejected before anything is
// erased, with the device having seen only the init and the bootloader check,
// or written and verified.
class Images : public Update, public testing::WithParamInterface<images::BoundaryCase> {};

TEST_P(Images, AreRejectedBeforeAnyEraseOrWritten)
{
    const images::BoundaryCase &c = GetParam();
    sim::attach(sim::flash_pid);
    if (c.bootloader_in_flash)
        keep_bootloader(c.image);
    std::string path = write_file("fw.bin", c.image);
    Run r = run(path);
    if (c.output.empty()) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.ends_with(texts::success));
        uint32_t from = c.bootloader_in_flash ? 0x7000 : 0;
        EXPECT_EQ(flash(from, static_cast<uint32_t>(c.image.size()) - wire::flash_part_offset - from),
                  std::vector<uint8_t>(c.image.begin() + wire::flash_part_offset + from, c.image.end()));
        return;
    }
    std::string want = c.output;
    for (size_t at; (at = want.find("$F")) != std::string::npos;)
        want.replace(at, 2, path);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 255);
    for (const auto &s : harness::sequence())
        EXPECT_TRUE(s.starts_with("feat") || s.starts_with("init") || s.starts_with("read")) << s;
}

INSTANTIATE_TEST_SUITE_P(Cases, Images, testing::ValuesIn(images::boundary_cases()),
                         [](const auto &info) { return info.param.name; });

// The loaded length is held against the size the file has once it has been
// read: a file that changes under the tool is not written.
TEST_F(Update, FileChangedWhileLoadingIsRejected)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &)> change;
    } cases[] = {
        {"grows", [](const std::string &p) { std::filesystem::resize_file(p, wire::flash_part_offset + 2000); }},
        {"shrinks", [](const std::string &p) { std::filesystem::resize_file(p, wire::flash_part_offset + 500); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::attach(sim::flash_pid);
        std::string path = write_file("fw.bin", images::merged(wire::flash_part_offset + 1000));
        bool done = false;
        file_hooks::after_read = [&](int, ssize_t result) {
            if (result == 0 && !done) {
                done = true;
                c.change(path);
            }
            return result;
        };
        Run r = run(path);
        file_hooks::after_read = nullptr;
        EXPECT_EQ(r.out, texts::image_read_err);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(harness::sequence(), Seq{"feat 0000"});
    }
}

// A file 4 GiB longer than what was loaded must not pass on a 32-bit cut of
// its size. Sparse, so it costs no disk.
TEST_F(Update, SizeIsComparedInFull64Bits)
{
    sim::attach(sim::flash_pid);
    std::string path = write_file("fw.bin", images::merged(409600));
    std::filesystem::resize_file(path, (uint64_t{1} << 32) + 409600);
    Run r = run(path);
    EXPECT_EQ(r.out, texts::image_read_err);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(harness::sequence(), Seq{"feat 0000"});
}

TEST_F(Update, ReadErrorWhileLoadingIsRejected)
{
    sim::attach(sim::flash_pid);
    std::string path = write_file("fw.bin", images::merged(wire::flash_part_offset + 1000));
    int reads = 0;
    file_hooks::after_read = [&](int, ssize_t result) -> ssize_t {
        if (++reads != 5)
            return result;
        errno = EIO;
        return -1;
    };
    Run r = run(path);
    EXPECT_EQ(r.out, texts::image_read_err);
    EXPECT_EQ(r.status, 255);
}

// The open cannot fail from main, which checks the file first; the sequence
// still sends its first status signal before it opens the file.
TEST_F(Update, ImageThatCannotBeOpenedIsReported)
{
    sim::attach(sim::flash_pid);
    ASSERT_EQ(flash_open(sim::vendor_id, sim::flash_pid), 0);
    std::string path = dir + "/gone.bin";
    int ret = 0;
    std::string out = harness::captured([&] { ret = firm_write_file(path.c_str()); });
    flash_close();
    EXPECT_EQ(out, texts::file_failed(path, "open", "No such file or directory"));
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(harness::sequence(), Seq{"feat 0000"});
}

}  // namespace
