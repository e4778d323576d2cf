// --verify from main: what the device is asked (reads only, never a program,
// an erase or status signal 2), the verdict line, and every way it fails.
#include "read_only_modes.h"

namespace {

// Runs the same verify from each starting identity in the list below. The cases vary only in what
// is attached and what it returns as, so the expected output and flash traffic are identical for
// all of them.
class VerifyFrom : public Readout, public testing::WithParamInterface<IdentityCase> {};

// The update's way to the flash, boot download included; a fallback device is
// not erased on it, so its sector 0 is there to be compared and stays.
TEST_P(VerifyFrom, EveryIdentityReachesTheFlashAndMatches)
{
    const IdentityCase &c = GetParam();
    sim::Device &d = sim::attach(c.pid);
    // Matters only for a boot device: it is the identity the device comes back with after the
    // download, and so the one whose flash is read.
    d.returns_as = c.returns_as;
    auto img = images::merged(flash_part_offset + 1000);
    seed(img);
    auto before = dev().flash;
    Run r = run({"--verify", write_file("fw.bin", img)});
    // The verdict names the last address compared: 1000 bytes from address 0 end at 999, which is
    // 0x3E7.
    EXPECT_EQ(r.out, init + progress_1000 + texts::verify_ok("0x003E7"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(harness::sequence(), prologue + reads(0, 1000));
    EXPECT_TRUE(dev().flash == before) << "the flash changed";
    expect_read_only();
    if (c.pid == sim::boot_pid) {
        EXPECT_EQ(dev().boot_bytes_written, 76640u);
        EXPECT_TRUE(dev().started);
        EXPECT_TRUE(std::equal(img.begin(), img.begin() + 76640, dev().boot_mem.begin()));
        // 154 chunks and the start request make 155 boot transfers; the one-second pause must
        // follow them before the first flash command is sent.
        std::string boot;
        for (int i = 0; i < 155; i++)
            boot += "boot ";
        EXPECT_TRUE(harness::trace().starts_with(boot + "~1000 feat")) << harness::trace().substr(0, 80);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyFrom,
                         testing::Values(IdentityCase{"flash", sim::flash_pid},
                                         IdentityCase{"fallback", sim::fallback_pid},
                                         IdentityCase{"boot_then_flash", sim::boot_pid},
                                         IdentityCase{"boot_then_fallback", sim::boot_pid, sim::fallback_pid}),
                         [](const auto &info) { return std::string(info.param.name); });

// One set of altered flash bytes and the verdict it must give. The status defaults to 255 because
// a difference is a failure; only a case whose changes lie outside the compared region overrides
// it with 0.
struct DiffCase {
    const char *name;
    uint16_t pid;
    std::vector<uint32_t> changed;  // flash addresses whose bytes differ from the image's
    std::string verdict;
    int status = 255;
};

class VerifyDiffers : public Readout, public testing::WithParamInterface<DiffCase> {};

TEST_P(VerifyDiffers, NamesTheFirstAddressAndTheCount)
{
    const DiffCase &c = GetParam();
    sim::attach(c.pid);
    // 0x1080 is 4224 bytes: the whole of sector 0 (4096) and 128 bytes of the next, so differences
    // can be placed on both sides of the sector boundary and the last read is a short one.
    auto img = images::merged(flash_part_offset + 0x1080);
    seed(img);
    // XOR with a non-zero value is sure to change the byte whatever the image holds there. An
    // address listed twice would be changed back, so the addresses of a case must be distinct.
    // This has to follow seed() and precede the copy that the flash is later compared with.
    for (uint32_t addr : c.changed)
        dev().flash[addr] ^= 0x5A;
    auto before = dev().flash;
    Run r = run({"--verify", write_file("fw.bin", img)});
    EXPECT_EQ(r.out, init + progress_4224 + c.verdict);
    EXPECT_EQ(r.status, c.status);
    // The whole region is read even when its first byte already differs; the count in the verdict
    // depends on not stopping early.
    EXPECT_EQ(harness::sequence(), prologue + reads(0, 0x1080));
    EXPECT_TRUE(dev().flash == before) << "the flash changed";
    expect_read_only();
}


INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyDiffers,
    testing::Values(
        DiffCase{"first_byte", sim::flash_pid, {0x0000}, texts::verify_differs("0x00000", 1, 4224)},
        // The trailer is part of what the whole-image path writes.
        DiffCase{"last_byte", sim::flash_pid, {0x107F}, texts::verify_differs("0x0107F", 1, 4224)},
        DiffCase{"sector_0_only", sim::flash_pid, {0x0001, 0x0800, 0x0FFF}, texts::verify_differs("0x00001", 3, 4224)},
        DiffCase{"sector_0_only_on_fallback", sim::fallback_pid, {0x0FFF}, texts::verify_differs("0x00FFF", 1, 4224)},
        DiffCase{"past_sector_0", sim::flash_pid, {0x1000, 0x1040}, texts::verify_differs("0x01000", 2, 4224)},
        // What lies past the region is not the image's business.
        DiffCase{"after_the_region", sim::flash_pid, {0x1080, 0x7000}, texts::verify_ok("0x0107F"), 0}),
    [](const auto &info) { return std::string(info.param.name); });

// No seed() here: the flash stays as attached, all 0xFF, so the differing bytes are exactly the
// image's bytes other than 0xFF. The expected address and count are worked out from the image
// itself.
TEST_F(Readout, VerifyOfBlankFlashCountsEveryImageByteThatIsNotBlank)
{
    sim::attach(sim::flash_pid);
    auto img = images::merged(flash_part_offset + 0x1080);
    auto part = images::flash_part(img);
    auto first = std::find_if(part.begin(), part.end(), [](uint8_t b) { return b != 0xFF; });
    auto count = std::count_if(part.begin(), part.end(), [](uint8_t b) { return b != 0xFF; });
    // Keeps the case meaningful, with nearly all of the 4224 bytes differing, and ensures that the
    // iterator found above is not the end before an address is made from it.
    ASSERT_GT(count, 4000);
    char at[16];
    snprintf(at, sizeof at, "0x%05X", static_cast<unsigned>(first - part.begin()));
    std::string verdict = texts::verify_differs(at, static_cast<unsigned>(count), 4224);
    Run r = run({"--verify", write_file("fw.bin", img)});
    EXPECT_EQ(r.out, init + progress_4224 + verdict);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(flash(0, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
    expect_read_only();
}

// A fault during the reads, with the progress shown up to it and the reads the device accepted
// before the tool gave up.
struct VerifyFailCase {
    const char *name;
    uint16_t pid;
    sim::Fault fault;
    std::string output;  // after "init device ...\n"
    Seq sequence;        // what the device took after the prologue
};

class VerifyFails : public Readout, public testing::WithParamInterface<VerifyFailCase> {};

TEST_P(VerifyFails, ReadFailingMidWayIs255AndWritesNothing)
{
    const VerifyFailCase &c = GetParam();
    sim::attach(c.pid);
    auto img = images::merged(flash_part_offset + 0x1080);
    seed(img);
    auto before = dev().flash;
    // Injected after the flash is seeded and copied, so the fault can only affect the run itself.
    sim::inject(c.fault);
    Run r = run({"--verify", write_file("fw.bin", img)});
    EXPECT_EQ(r.out, init + c.output);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(harness::sequence(), prologue + c.sequence);
    EXPECT_TRUE(dev().flash == before) << "the flash changed";
    expect_read_only();
    // Without this a case could pass for the wrong reason, its fault aimed at a read that never
    // takes place.
    for (const auto &f : sim::model().faults)
        EXPECT_GT(f.fired, 0) << "the fault never fired";
}


// Reads are of 256 bytes, so 4224 bytes take 17, the last of 128. A progress step is printed
// before its read is known to have worked: failing at the ninth shows nine steps but only 8 * 256
// bytes in the sequence. The busy device did accept its last read, so there the sequence is
// complete although the run fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyFails,
    testing::Values(
        VerifyFailCase{"gone_at_the_first_read", sim::flash_pid, {FaultKind::device_gone, Cmd::read, sim::forever, 1},
                       texts::first_steps(progress_4224, 1) + texts::read_err, {}},
        VerifyFailCase{"gone_at_the_ninth_read", sim::fallback_pid,
                       {FaultKind::device_gone, Cmd::read, sim::forever, 9},
                       texts::first_steps(progress_4224, 9) + texts::read_err,
                       reads(0, 8 * 256)},
        // A device that stays on the bus but never finishes the last read.
        VerifyFailCase{"busy_at_the_last_read", sim::flash_pid, {FaultKind::busy, Cmd::read, sim::forever, 17},
                       progress_4224.substr(0, progress_4224.size() - 1) + texts::read_err, reads(0, 0x1080)}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadImageCase {
    const char *name;
    std::vector<uint8_t> image;  // empty with missing: no file at all
    std::string output;          // $F stands for the image's path
    bool missing = false;
};

class VerifyRefuses : public Readout, public testing::WithParamInterface<BadImageCase> {};

// Checked as for an update, before any USB: a boot device is sent nothing, a
// fallback device keeps its sector 0.
TEST_P(VerifyRefuses, BadImageBeforeAnyUsb)
{
    const BadImageCase &c = GetParam();
    // Both kinds are attached so that a tool which went to the device first would have something
    // to download to or erase.
    sim::attach(sim::boot_pid);
    sim::attach(sim::fallback_pid);
    std::string path = c.missing ? dir + "/none.bin" : write_file("fw.bin", c.image);
    std::string want = c.output;
    // The path is known only when the test runs, after the case table is built. Each pass replaces
    // one $F, and the loop ends when none is left, which requires that the path itself contains no
    // $F.
    for (size_t at; (at = want.find("$F")) != std::string::npos;)
        want.replace(at, 2, path);
    Run r = run({"--verify", path});
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 255);
    // Stronger than an empty transfer log: not even a libusb context may have been created.
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
}

// Flips one bit of the last byte and leaves the length alone, so the image can be refused only for
// its content.
std::vector<uint8_t> bad_trailer()
{
    auto img = images::merged(flash_part_offset + 1000);
    img.back() ^= 1;
    return img;
}

// "missing" and "empty" both carry no bytes; the flag decides whether a zero-length file is
// written. "no_flash_part" ends exactly where the flash part would begin, leaving zero bytes to
// compare, and gets its own message instead of being called incorrect.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyRefuses,
    testing::Values(BadImageCase{"missing", {}, texts::file_missing("$F"), true},
                    BadImageCase{"bad_trailer", bad_trailer(), texts::not_correct("$F")},
                    BadImageCase{"empty", {}, texts::not_correct("$F")},
                    BadImageCase{"too_long", images::merged(409601), texts::image_read_err},
                    BadImageCase{"no_flash_part", images::merged(flash_part_offset), texts::nothing_to_verify("$F")}),
    [](const auto &info) { return std::string(info.param.name); });

// The image is a good one, so the run gets past the file checks and fails only because nothing is
// attached.
TEST_F(Readout, VerifyWithoutADeviceSaysReplug)
{
    Run r = run({"--verify", write_file("fw.bin", images::merged(flash_part_offset + 1000))});
    EXPECT_EQ(r.out, replug);
    EXPECT_EQ(r.status, 255);
}

}  // namespace
