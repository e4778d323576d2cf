// Updates that write less than the whole payload, on request: --changed-only
// leaves the sectors the flash holds already, --skip-blank the pages its
// erase leaves as the image has them. What the device is sent, the flash they
// leave, and what the record says was skipped.
#include "harness.h"
#include "tool_texts.h"

namespace {

using namespace harness::table_words;
using harness::PrintTo;
using harness::programs;
using wire::app_flash_addr;
using wire::flash_part_offset;
using wire::sector_bytes;

// The whole bootloader and three sectors and 1000 bytes of the rest: eleven
// sectors written whole, four with the bootloader kept; the last chunk 232
// bytes.
constexpr uint32_t payload_bytes = app_flash_addr + 3 * sector_bytes + 1000;
constexpr uint32_t sectors_whole = 11;
constexpr uint32_t sectors_kept_path = 4;
constexpr uint32_t last_chunk_at = 0xA300;
static_assert(payload_bytes - last_chunk_at == 232);
// A padded image: from 0x5100 the payload is 0xFF up to its last chunk,
// which holds the trailer. Whole sectors 0x6000 to 0x9FFF, a sector 0x5000
// after its first page, and 0xA000 before its last: 82 pages.
constexpr uint32_t padding_from = 0x5100;
constexpr uint32_t padded_pages = (last_chunk_at - padding_from) / wire::chunk_bytes;
static_assert(padded_pages == 82);

const Seq check_sector_0 = prepare + reads(0, sector_bytes);
// Sector 0 alike: the check reads the rest of the bootloader too.
const Seq check_bootloader = check_sector_0 + reads(sector_bytes, app_flash_addr - sector_bytes);
const Seq done = {"feat 0100"};

std::vector<uint8_t> usual() { return images::merged(flash_part_offset + payload_bytes); }
std::vector<uint8_t> with_padding() { return images::padded(usual(), padding_from, last_chunk_at); }

enum class Start { blank, older_firmware, holds_image, one_sector_changed, last_byte_changed, bootloader_changed };

std::vector<uint8_t> flash_before(Start start, const std::vector<uint8_t> &img)
{
    std::vector<uint8_t> flash(sim::flash_bytes, 0xFF);
    if (start == Start::older_firmware) {
        auto old = images::flash_part(images::merged(flash_part_offset + 0x10000, 7));
        std::copy(old.begin(), old.end(), flash.begin());
    }
    if (start == Start::blank || start == Start::older_firmware)
        return flash;
    auto part = images::flash_part(img);
    std::copy(part.begin(), part.end(), flash.begin());
    if (start == Start::one_sector_changed)
        flash[0x9000 + 10] ^= 0x5A;
    if (start == Start::last_byte_changed)
        flash[0x9000 + sector_bytes - 1] ^= 0x01;
    if (start == Start::bootloader_changed)
        flash[0x2000 + 7] ^= 0x01;
    return flash;
}

struct LessCase {
    const char *name;
    std::vector<std::string> options;
    bool padded;  // the image padded with 0xFF from 0x5100
    Start start;
    Seq sequence;
    const char *bootloader;
    int sectors_skipped;
    int pages_skipped;
};

class PartialUpdate : public ToolTest {
protected:
};

class WriteLess : public PartialUpdate, public testing::WithParamInterface<LessCase> {};

// Whatever was left, the flash ends holding the image, no bit was programmed
// that was not erased, and the flash past the payload's sectors is as it was.
TEST_P(WriteLess, SendsOnlyWhatTheFlashLacksAndEndsHoldingTheImage)
{
    const LessCase &c = GetParam();
    auto img = c.padded ? with_padding() : usual();
    auto before = flash_before(c.start, img);
    sim::attach(sim::flash_pid).flash = before;
    std::vector<std::string> args = {"--result", record_path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(write_file("fw.bin", img));
    Run r = run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(texts::init) && r.out.ends_with(std::string(texts::verify_step) + texts::success))
        << r.out;
    EXPECT_EQ(harness::sequence(), c.sequence);
    EXPECT_EQ(images::image_differs_at(dev().flash, img), -1);
    EXPECT_EQ(dev().program_conflicts, 0u);
    const uint32_t region_end = sectors_whole * sector_bytes;
    EXPECT_TRUE(std::equal(before.begin() + region_end, before.end(), dev().flash.begin() + region_end));
    auto rec = harness::take_record(record_path());
    EXPECT_EQ(rec["bootloader"], c.bootloader);
    EXPECT_EQ(rec["sectors_skipped"], c.sectors_skipped);
    EXPECT_EQ(rec["pages_skipped"], c.pages_skipped);
    EXPECT_EQ(rec["device_state"], "holds_image");
}

const std::vector<std::string> changed_only = {"--changed-only"};
const std::vector<std::string> skip_blank = {"--skip-blank"};
const std::vector<std::string> both = {"--changed-only", "--skip-blank"};
const uint32_t app_bytes = payload_bytes - app_flash_addr;

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteLess,
    testing::Values(
        // One read pass proves it: the bootloader check, then the rest.
        LessCase{"unit_holds_the_image", changed_only, false, Start::holds_image,
                 check_bootloader + reads(app_flash_addr, app_bytes) + done, "kept", sectors_kept_path, 0},
        LessCase{"one_sector_changed", changed_only, false, Start::one_sector_changed,
                 check_bootloader + reads(app_flash_addr, app_bytes) + erases(0x9000, 1) + programs(0x9000, 4096) +
                     reads(0x9000, 4096) + done,
                 "kept", sectors_kept_path - 1, 0},
        // A sector kept only if every byte matches, its last one too.
        LessCase{"last_byte_of_a_sector_changed", changed_only, false, Start::last_byte_changed,
                 check_bootloader + reads(app_flash_addr, app_bytes) + erases(0x9000, 1) + programs(0x9000, 4096) +
                     reads(0x9000, 4096) + done,
                 "kept", sectors_kept_path - 1, 0},
        // Sector 0 matched, so the check read all of the bootloader, and the
        // region's read goes on from 0x7000. Sector 0 is still erased first
        // and programmed last, around the sector that changed.
        LessCase{"bootloader_changed", changed_only, false, Start::bootloader_changed,
                 check_bootloader + reads(app_flash_addr, app_bytes) + Seq{"erase 00000000", "erase 00002000"} +
                     programs(0x2000, 4096) + programs(0, 4096) + reads(0, 4096) + reads(0x2000, 4096) + done,
                 "written", sectors_whole - 2, 0},
        // Nothing to leave: the read of all of it is the option's cost.
        LessCase{"blank_device", changed_only, false, Start::blank,
                 check_sector_0 + reads(sector_bytes, payload_bytes - sector_bytes) + erases(0, sectors_whole) +
                     payload_programs(0, payload_bytes) + reads(0, payload_bytes) + done,
                 "written", 0, 0},
        LessCase{"padded_image", skip_blank, true, Start::older_firmware,
                 check_sector_0 + erases(0, sectors_whole) + programs(0x1000, padding_from - 0x1000) +
                     programs(last_chunk_at, 232) + programs(0, 4096) + reads(0, payload_bytes) + done,
                 "written", 0, padded_pages},
        // On a blank device the padding's whole sectors already read as the
        // image: neither erased nor programmed. The sectors the padding
        // starts and ends in are erased, and their 0xFF pages not programmed.
        LessCase{"padded_image_on_a_blank_device", both, true, Start::blank,
                 check_sector_0 + reads(sector_bytes, payload_bytes - sector_bytes) + erases(0, 6) +
                     erases(0xA000, 1) + programs(0x1000, padding_from - 0x1000) + programs(last_chunk_at, 232) +
                     programs(0, 4096) + reads(0, 0x6000) + reads(0xA000, payload_bytes - 0xA000) + done,
                 "written", 4, 15 + 3},
        // Without a blank page or a sector the flash holds, nothing is left.
        LessCase{"nothing_to_leave", both, false, Start::older_firmware,
                 check_sector_0 + reads(sector_bytes, payload_bytes - sector_bytes) + erases(0, sectors_whole) +
                     payload_programs(0, payload_bytes) + reads(0, payload_bytes) + done,
                 "written", 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The unit that holds the image: the check, one read line, the verdict.
TEST_F(PartialUpdate, AUnitThatHoldsTheImageShowsOnlyItsRead)
{
    auto img = usual();
    sim::attach(sim::flash_pid).flash = flash_before(Start::holds_image, img);
    Run r = run({"--changed-only", write_file("fw.bin", img)});
    EXPECT_EQ(r.status, 0);
    std::string read_line = r.out.substr(strlen(texts::init));
    read_line = read_line.substr(0, read_line.size() - strlen(texts::verify_step) - strlen(texts::success));
    EXPECT_TRUE(read_line.starts_with(texts::read_at(1)) && read_line.ends_with(texts::read_at(100) + "\n"))
        << r.out;
    EXPECT_EQ(read_line.find('\n'), read_line.size() - 1) << r.out;
    EXPECT_EQ(r.out.find("erase"), std::string::npos);
    EXPECT_EQ(r.out.find("write"), std::string::npos);
}

// An image that ends inside the bootloader, on a unit that holds it: the
// check can never find the bootloader whole, so the option writes it again,
// and says so once, for an image one byte short of the bootloader's end too;
// an image that covers the bootloader says nothing.
TEST_F(PartialUpdate, AnImageEndingInsideTheBootloaderSaysItIsWrittenAgain)
{
    const struct {
        uint32_t payload;
        std::string line;
    } cases[] = {{0x3000, texts::bootloader_never_kept("0x03000")},
                 {app_flash_addr - 1, texts::bootloader_never_kept("0x06FFF")},
                 {payload_bytes, ""}};
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        auto img = images::merged(flash_part_offset + c.payload);
        if (first)
            sim::attach(sim::flash_pid).flash = flash_before(Start::holds_image, img);
        else
            next_world(sim::flash_pid, flash_before(Start::holds_image, img));
        first = false;
        Run r = run({"--changed-only", write_file("fw.bin", img)});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.ends_with(texts::success)) << r.out;
        size_t at = c.line.empty() ? std::string::npos : r.out.find(c.line);
        EXPECT_EQ(at, c.line.empty() ? std::string::npos : strlen(texts::init)) << r.out;
        EXPECT_EQ(r.out.find("--changed-only", at == std::string::npos ? 0 : at + 1), std::string::npos) << r.out;
        bool erased_0 = false;
        for (const std::string &t : harness::sequence())
            erased_0 = erased_0 || t == "erase 00000000";
        EXPECT_EQ(erased_0, !c.line.empty());
    }
}

struct LeftPageCase {
    const char *name;
    uint32_t left_at;    // the first erase of its sector leaves its page
    int erases_leaving;  // how many erases of that sector leave it
    int status;
    std::string tail;    // the output after the first "verify ..."
    Seq after_read_back;
    int pages_skipped;
};

class ErasesLeaveAPage : public PartialUpdate, public testing::WithParamInterface<LeftPageCase> {};

// A page --skip-blank left to the erase reads back as the older firmware had
// it: its sector is erased and programmed whole once more. A bootloader
// sector takes sector 0 with it, so that sector 0 never sits matching over a
// bootloader sector being redone. A sector the second erase leaves too fails
// the update, which then blanks sector 0 as every failed whole-image write.
TEST_P(ErasesLeaveAPage, SkipBlankRedoesTheSectorOnce)
{
    const LeftPageCase &c = GetParam();
    auto img = with_padding();
    sim::attach(sim::flash_pid).flash = flash_before(Start::older_firmware, img);
    for (int i = 0; i < c.erases_leaving; i++)
        sim::inject({.kind = FaultKind::erase_leaves_page, .value = static_cast<int>(c.left_at)});
    Run r = run({"--result", record_path(), "--skip-blank", write_file("fw.bin", img)});
    EXPECT_EQ(r.status, c.status) << r.out;
    size_t verify_at = r.out.find(texts::verify_step);
    ASSERT_NE(verify_at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(verify_at + strlen(texts::verify_step)), c.tail);
    Seq first_pass = check_sector_0 + erases(0, sectors_whole) + programs(0x1000, padding_from - 0x1000) +
                     programs(last_chunk_at, 232) + programs(0, 4096) + reads(0, payload_bytes);
    EXPECT_EQ(harness::sequence(), first_pass + c.after_read_back);
    if (c.status == 0)
        EXPECT_EQ(images::image_differs_at(dev().flash, img), -1);
    else
        EXPECT_EQ(std::vector<uint8_t>(dev().flash.begin(), dev().flash.begin() + 4096),
                  std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(harness::take_record(record_path())["pages_skipped"], c.pages_skipped);
}

const std::string redo_write_4096 = [] {
    std::string s;
    for (int i = 0; i < 16; i++)
        s += texts::write_at(i * 100 / 16 + 1);
    return s + "\n";
}();
const std::string redo_write_8192 = [] {
    std::string s;
    for (int i = 0; i < 32; i++)
        s += texts::write_at(i * 100 / 32 + 1);
    return s + "\n";
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, ErasesLeaveAPage,
    testing::Values(
        LeftPageCase{"in_the_application", 0x8123, 1, 0,
                     texts::sector_again("0x08000") + texts::erase_one + redo_write_4096 + texts::verify_step +
                         texts::success,
                     erases(0x8000, 1) + programs(0x8000, 4096) + reads(0x8000, 4096) + done, padded_pages - 16},
        LeftPageCase{"in_the_bootloader", 0x6F00, 1, 0,
                     texts::sector_again("0x06000") + texts::erase_two + redo_write_8192 + texts::verify_step +
                         texts::success,
                     Seq{"erase 00000000", "erase 00006000"} + programs(0x6000, 4096) + programs(0, 4096) +
                         reads(0, 4096) + reads(0x6000, 4096) + done,
                     padded_pages - 16},
        LeftPageCase{"left_by_the_second_erase_too", 0x8123, 2, 255,
                     texts::sector_again("0x08000") + texts::erase_one + redo_write_4096 + texts::verify_step +
                         texts::verify_failed + texts::erase_one,
                     erases(0x8000, 1) + programs(0x8000, 4096) + reads(0x8000, 4096) + erases(0, 1),
                     padded_pages - 16}),
    [](const auto &info) { return std::string(info.param.name); });

// Without --skip-blank the page the erase left is programmed over, and the
// read-back finds it: the fault is the device's, not the option's making.
TEST_F(PartialUpdate, APageTheEraseLeftFailsAFullUpdate)
{
    auto img = with_padding();
    sim::attach(sim::flash_pid).flash = flash_before(Start::older_firmware, img);
    sim::inject({.kind = FaultKind::erase_leaves_page, .value = 0x8123});
    Run r = run(write_file("fw.bin", img));
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.out.ends_with(std::string(texts::verify_failed) + texts::erase_one)) << r.out;
}

struct RefusedCase {
    const char *name;
    std::vector<std::string> args;  // $I: the image
    std::string output;
};

class WriteLessRefused : public ToolTest, public testing::WithParamInterface<RefusedCase> {};

// The options are the update's: given to a mode that writes nothing, or
// twice, they are refused in one line before any USB.
TEST_P(WriteLessRefused, InOneLineBeforeAnyUsb)
{
    const RefusedCase &c = GetParam();
    sim::attach(sim::flash_pid);
    std::string image = write_file("fw.bin", usual());
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "$I" ? image : a);
    Run r = run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.output);
    EXPECT_TRUE(sim::model().log.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteLessRefused,
    testing::Values(
        RefusedCase{"changed_only_with_verify", {"--changed-only", "--verify", "$I"},
                    texts::cannot_go_with("--changed-only", "--verify")},
        RefusedCase{"skip_blank_after_verify", {"--verify", "$I", "--skip-blank"},
                    texts::cannot_go_with("--skip-blank", "--verify")},
        RefusedCase{"skip_blank_with_read", {"--skip-blank", "--read", "/tmp/none.bin"},
                    texts::cannot_go_with("--skip-blank", "--read")},
        RefusedCase{"changed_only_twice", {"--changed-only", "--changed-only", "$I"},
                    texts::given_twice("--changed-only")},
        RefusedCase{"skip_blank_with_a_value", {"--skip-blank=yes", "$I"}, texts::unknown_option("--skip-blank=yes")}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
