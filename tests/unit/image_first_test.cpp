// A bad image never reaches the device: before the boot download and before
// the fallback identity's sector-0 erase, it is loaded and checked, and a
// device already in flash identity hears only the first status signal. An
// image the update would refuse for what it lacks costs a fallback device
// nothing either.
#include <algorithm>
#include <cerrno>

#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;

constexpr uint32_t image_bytes = harness::usual_image_bytes;
constexpr uint32_t largest_image_bytes = wire::image_max_bytes;

struct BadImage {
    const char *name;
    std::vector<uint8_t> image;
    bool read_fails;     // the third read of the file fails
    std::string output;  // $F stands for the image's path
};

std::vector<uint8_t> bad_trailer()
{
    auto img = images::merged(image_bytes);
    img.back() ^= 0xFF;
    return img;
}

std::vector<BadImage> bad_images()
{
    return {
        {"bad_trailer", bad_trailer(), false, texts::not_correct("$F")},
        {"too_long", images::merged(largest_image_bytes + 1), false, texts::image_read_err},
        {"short_read", images::merged(image_bytes), true, texts::image_read_err},
        {"empty", {}, false, texts::not_correct("$F")},
    };
}

// Their trailers check, so the boot download takes them, but an update has
// nothing past the boot area to write.
std::vector<BadImage> payloadless_images()
{
    return {
        {"four_ones", {0xFF, 0xFF, 0xFF, 0xFF}, false, texts::nothing_to_write("$F")},
        {"boot_area_only", images::merged(wire::flash_part_offset), false, texts::nothing_to_write("$F")},
    };
}

std::vector<BadImage> refused_images()
{
    std::vector<BadImage> all = bad_images();
    for (BadImage &c : payloadless_images())
        all.push_back(c);
    return all;
}

struct Identity {
    const char *name;
    uint16_t pid;
};

class ImageRun : public ToolTest {
protected:
    Run run_bad(const BadImage &c)
    {
        std::string path = write_file("fw.bin", c.image);
        int reads = 0;
        if (c.read_fails) {
            file_hooks::after_read = [&](int, ssize_t result) -> ssize_t {
                if (++reads != 3)
                    return result;
                errno = EIO;
                return -1;
            };
        }
        Run r = run(path);
        file_hooks::after_read = nullptr;
        std::string want = c.output;
        for (size_t at; (at = want.find("$F")) != std::string::npos;)
            want.replace(at, 2, path);
        EXPECT_EQ(r.out, want);
        return r;
    }

    // A device in fallback identity whose sector 0 holds something of its own.
    static sim::Device &fallback_with_sector_zero(uint16_t pid)
    {
        sim::Device &d = sim::attach(pid);
        d.returns_as = sim::fallback_pid;
        auto own = images::pattern(wire::sector_bytes, 7);
        std::copy(own.begin(), own.end(), d.flash.begin());
        return d;
    }

    static bool erase_sent()
    {
        for (const std::string &s : harness::attempts()) {
            if (s.starts_with("erase") || s == "chip_erase")
                return true;
        }
        return false;
    }
};

class BadImageFirst : public ImageRun, public testing::WithParamInterface<std::tuple<BadImage, Identity>> {};

TEST_P(BadImageFirst, IsRejectedBeforeTheDeviceGetsAnything)
{
    const auto &[c, id] = GetParam();
    sim::Device &d = sim::attach(id.pid);
    auto before = d.flash;
    Run r = run_bad(c);
    EXPECT_EQ(r.status, 255);
    const sim::Device &after = sim::model().devices[0];
    if (id.pid == sim::flash_pid) {
        // As ever: the first status signal, then the rejection.
        EXPECT_EQ(harness::sequence(), harness::Seq{"feat 0000"});
    } else {
        // No boot program, no start request, no erase: not one transfer.
        EXPECT_EQ(harness::trace(), "");
        EXPECT_FALSE(after.started);
        EXPECT_EQ(after.boot_bytes_written, 0u);
    }
    EXPECT_EQ(after.flash, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadImageFirst,
                         testing::Combine(testing::ValuesIn(bad_images()),
                                          testing::Values(Identity{"boot", sim::boot_pid},
                                                          Identity{"fallback", sim::fallback_pid},
                                                          Identity{"flash", sim::flash_pid})),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Sector 0 of a fallback device is erased before the update, so whatever the
// update would refuse is refused before that erase, with the update's line.
class FallbackKeepsSectorZero : public ImageRun, public testing::WithParamInterface<BadImage> {};

TEST_P(FallbackKeepsSectorZero, ForEveryImageTheUpdateRefuses)
{
    sim::Device &d = fallback_with_sector_zero(sim::fallback_pid);
    auto before = d.flash;
    Run r = run_bad(GetParam());
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(erase_sent());
    EXPECT_EQ(harness::trace(), "");
    EXPECT_EQ(sim::model().devices[0].flash, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, FallbackKeepsSectorZero, testing::ValuesIn(refused_images()),
                         [](const auto &info) { return std::string(info.param.name); });

// The boot download stays as it is: it takes any image whose trailer checks.
// The device, back in fallback identity, keeps sector 0 all the same.
class BootThenFallback : public ImageRun, public testing::WithParamInterface<BadImage> {};

TEST_P(BootThenFallback, TakesTheBootProgramAndKeepsSectorZero)
{
    const BadImage &c = GetParam();
    sim::Device &d = fallback_with_sector_zero(sim::boot_pid);
    auto before = d.flash;
    Run r = run_bad(c);
    EXPECT_EQ(r.status, 255);
    const sim::Device &after = sim::model().devices[0];
    EXPECT_TRUE(after.started);
    EXPECT_EQ(after.boot_bytes_written, std::min<size_t>(c.image.size(), wire::boot_program_bytes));
    EXPECT_EQ(after.pid, sim::fallback_pid);
    EXPECT_EQ(after.commands, std::vector<sim::Cmd>{});
    EXPECT_EQ(after.flash, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootThenFallback, testing::ValuesIn(payloadless_images()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
