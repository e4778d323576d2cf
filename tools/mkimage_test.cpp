// The merged-image builder: each part at its offset, the gaps filled, a trailer
// the tool's own check accepts; parts that do not fit are refused, by the
// library and by the command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sys/wait.h>

#include "firmware/checksum.h"
#include "merged_image.h"

namespace {

// Bytes that are neither fill value, different for each part.
std::vector<uint8_t> part(size_t n, uint8_t seed)
{
    // Seeds 1, 2 and 3 give bytes from 0x10 to 0xEF. Because 0xE0 is a multiple of 7, the seed's
    // remainder modulo 7 survives the wrap, so two parts never share a byte value: seed 1 starts
    // 0x11, 0x18, seed 2 starts 0x12, 0x19.
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(0x10 + (i * 7 + seed) % 0xE0);
    return v;
}

// Checks the half-open range [from, to) and passes when it is empty. It does no bounds check, so
// the caller must know that img reaches to.
bool all(const std::vector<uint8_t> &img, size_t from, size_t to, uint8_t value)
{
    return std::all_of(img.begin() + static_cast<long>(from), img.begin() + static_cast<long>(to),
                       [value](uint8_t b) { return b == value; });
}

bool holds(const std::vector<uint8_t> &img, size_t at, const std::vector<uint8_t> &bytes)
{
    // The size test comes first so that std::equal never reads past the end of img. Empty bytes
    // match at an offset within the image, which the case with no rest relies on.
    return img.size() >= at + bytes.size() && std::equal(bytes.begin(), bytes.end(), img.begin() + static_cast<long>(at));
}

// Part sizes in bytes; the test generates the contents itself.
struct LayoutCase {
    const char *name;
    size_t boot, bootloader, rest;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, PlacesEachPartAtItsOffsetAndClosesWithATrailerTheToolAccepts)
{
    const LayoutCase &c = GetParam();
    auto boot = part(c.boot, 1), bootloader = part(c.bootloader, 2), rest = part(c.rest, 3);
    std::vector<uint8_t> img;
    std::string why;
    // Fatal, because the checks below have no meaning without a built image.
    ASSERT_EQ(make_merged_image(boot, bootloader, rest, img, why), 0) << why;

    // The rest starts at 0x39000 (233472) whatever the sizes of the other parts, and the trailer
    // adds 4 bytes. This must stay fatal, since the range checks below index img without testing
    // its size.
    ASSERT_EQ(img.size(), 0x39000 + c.rest + 4);
    EXPECT_TRUE(holds(img, 0, boot));
    // The gap after the boot program is filled with 0x00, while the one after the bootloader is
    // filled with 0xFF.
    EXPECT_TRUE(all(img, c.boot, 0x32000, 0x00));
    EXPECT_TRUE(holds(img, 0x32000, bootloader));
    // With a bootloader of 0x7000 bytes the range is empty, as 0x32000 + 0x7000 is 0x39000.
    EXPECT_TRUE(all(img, 0x32000 + c.bootloader, 0x39000, 0xFF));
    EXPECT_TRUE(holds(img, 0x39000, rest));
    EXPECT_EQ(checkout_file_ok(img.data(), static_cast<uint32_t>(img.size())), 0);
}

// The full case adds up to 409600 bytes: 233472 before the rest, 176124 of rest and 4 of trailer.
// Case names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Layout,
                         testing::Values(LayoutCase{"small_parts", 1000, 2000, 3000},
                                         LayoutCase{"one_byte_each_no_rest", 1, 1, 0},
                                         // Exactly the largest image zimflash loads.
                                         LayoutCase{"every_slot_full", 76640, 0x7000, 409600 - 0x39000 - 4}),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefusedCase {
    const char *name;
    size_t boot, bootloader, rest;
    const char *why;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, PartsThatAreEmptyOrDoNotFit)
{
    const RefusedCase &c = GetParam();
    // Filled beforehand so that the last check can show a refusal leaves the caller's image as it
    // was.
    std::vector<uint8_t> img{1, 2, 3};
    std::string why;
    EXPECT_EQ(make_merged_image(part(c.boot, 1), part(c.bootloader, 2), part(c.rest, 3), img, why), -1);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(img, (std::vector<uint8_t>{1, 2, 3}));
}

// Each oversized part is one byte over its limit, for example 409600 - 233472 - 3 = 176125 against
// 176124. An empty rest has no case here because it is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    testing::Values(
        RefusedCase{"boot_program_one_byte_too_large", 76641, 1, 0,
                    "the boot program is larger than the 76640 bytes its slot holds"},
        RefusedCase{"bootloader_one_byte_too_large", 1, 0x7001, 0,
                    "the bootloader is larger than the 28672 bytes its slot holds"},
        RefusedCase{"rest_one_byte_too_large", 1, 1, 409600 - 0x39000 - 3,
                    "the rest is larger than the 176124 bytes its slot holds"},
        RefusedCase{"no_boot_program", 0, 1, 1, "the boot program is empty"},
        RefusedCase{"no_bootloader", 1, 0, 1, "the bootloader is empty"}),
    [](const auto &info) { return std::string(info.param.name); });

// The command, run as a user runs it.
class Command : public testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zimflash-mkimage-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string file(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        std::string path = dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a command can read the file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Returns raw bytes, zeros included; a file that can't be opened gives an empty string.
    static std::string slurp(const std::filesystem::path &p)
    {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    struct Result {
        int status;
        std::string out, err;
    };

    Result run(const std::string &args)
    {
        // The shell splits args at spaces and nothing is quoted, so paths passed in must not
        // contain spaces or shell characters. Each run overwrites the captured output of the one
        // before.
        std::string cmd = std::string(MKIMAGE_BINARY) + " " + args + " >" + (dir / "stdout").string() + " 2>" +
                          (dir / "stderr").string();
        int w = std::system(cmd.c_str());
        // WEXITSTATUS is meaningful only after a normal exit; otherwise -1 is reported, which
        // matches none of the expected statuses.
        return {WIFEXITED(w) ? WEXITSTATUS(w) : -1, slurp(dir / "stdout"), slurp(dir / "stderr")};
    }
};

TEST_F(Command, WritesTheImageTheLibraryBuilds)
{
    auto boot = part(5000, 1), bootloader = part(0x7000, 2), rest = part(10000, 3);
    std::string args = file("boot", boot) + " " + file("bl", bootloader) + " " + file("rest", rest) + " " +
                       (dir / "image.bin").string();
    Result r = run(args);
    EXPECT_EQ(r.status, 0);
    // The total is 233472 + 10000 + 4 = 243476.
    EXPECT_EQ(r.out, (dir / "image.bin").string() + ": 243476 bytes (boot program 5000, bootloader 28672, rest 10000)\n");
    EXPECT_EQ(r.err, "");
    std::vector<uint8_t> want;
    std::string why;
    ASSERT_EQ(make_merged_image(boot, bootloader, rest, want, why), 0);
    // The library's result is the reference, so the command must write exactly the same bytes.
    EXPECT_EQ(slurp(dir / "image.bin"), std::string(want.begin(), want.end()));
}

TEST_F(Command, RefusesWhatDoesNotFitAndWritesNothing)
{
    std::string boot = file("boot", part(100, 1)), bl = file("bl", part(100, 2));
    std::string big = file("big", {});
    // Grows the empty file to 1048576 bytes without building them in memory, well over the 176124
    // allowed.
    std::filesystem::resize_file(big, 1 << 20);
    const std::string out = (dir / "image.bin").string();
    struct {
        const char *name;
        std::string args;
        std::string err;
    } cases[] = {
        {"rest_of_1_MiB", boot + " " + bl + " " + big + " " + out,
         "zimflash-mkimage: the rest is larger than the 176124 bytes its slot holds\n"},
        // Read no further than the slot: a device that never ends is refused at once.
        {"bootloader_from_dev_zero", boot + " /dev/zero " + bl + " " + out,
         "zimflash-mkimage: the bootloader is larger than the 28672 bytes its slot holds\n"},
        {"missing_part", boot + " " + bl + " " + (dir / "absent").string() + " " + out,
         "zimflash-mkimage: " + (dir / "absent").string() + ": No such file or directory\n"},
        {"output_not_writable", boot + " " + bl + " " + bl + " " + (dir / "no" / "image.bin").string(),
         "zimflash-mkimage: " + (dir / "no" / "image.bin").string() + ": No such file or directory\n"},
    };
    // The cases share one directory, so an image left behind by one would also fail the check in
    // those after it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(Command, HelpExitsZeroAndWrongUsageTwo)
{
    Result help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: zimflash-mkimage BOOT BOOTLOADER REST OUTPUT\n")) << help.out;
    EXPECT_EQ(help.err, "");
    Result none = run("");
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    // The same usage text goes to standard output when asked for and to standard error when the
    // arguments are wrong.
    EXPECT_EQ(none.err, help.out);
}

}  // namespace
