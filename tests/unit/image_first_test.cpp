// A bad image never reaches the device: before the boot download and before
// the fallback identity's sector-0 erase, it is loaded and checked, and a
// device already in flash identity hears only the first status signal.
#include <cerrno>

#include "harness.h"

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
        {"bad_trailer", bad_trailer(), false, "$F file is not correct!!!\n"},
        {"too_long", images::merged(largest_image_bytes + 1), false, "Firm bin file read err\n"},
        {"short_read", images::merged(image_bytes), true, "Firm bin file read err\n"},
    };
}

struct Identity {
    const char *name;
    uint16_t pid;
};

class BadImageFirst : public ToolTest, public testing::WithParamInterface<std::tuple<BadImage, Identity>> {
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
};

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

}  // namespace
