// The image checksum and the trailer check.
#include <cstring>

#include "firmware/checksum.h"
#include "harness.h"

namespace {

using harness::PrintTo;

TEST(Checksum, KnownValues)
{
    EXPECT_EQ(bitrev(0x04C11DB7, 32), 0xEDB88320u);
    EXPECT_EQ(bitrev(0b1101, 4), 0b1011u);
    EXPECT_EQ(bitrev(0xFFFFFFF1, 4), 0b1000u);  // bits above bw are dropped
    crc32_init(0x04C11DB7);
    EXPECT_EQ(table[1], 0x77073096u);
    EXPECT_EQ(table[128], 0xEDB88320u);
    EXPECT_EQ(crc32(0xFFFFFFFF, "123456789", 9), 0x340BC6D9u);
    EXPECT_EQ(crc32(0xFFFFFFFF, "123456789", 0), 0xFFFFFFFFu);
    EXPECT_EQ(crc32(0xFFFFFFFF, "123456789", -5), 0xFFFFFFFFu);
}

// The test images' own checksum against the published check value of JAMCRC:
// a wrong one would have every test fail on its image, not on the tool.
TEST(Checksum, TestImagesUseTheKnownCheckValue)
{
    const char *check = "123456789";
    EXPECT_EQ(images::jamcrc(reinterpret_cast<const uint8_t *>(check), 9), 0x340BC6D9u);
}

TEST(Checksum, AgreesWithABitwiseCrcOverAnImage)
{
    auto img = images::merged(0x39000 + 777);
    crc32_init(0x04C11DB7);
    EXPECT_EQ(crc32(0xFFFFFFFF, img.data(), static_cast<int>(img.size())), images::jamcrc(img.data(), img.size()));
}

struct TrailerCase {
    const char *name;
    std::vector<uint8_t> bytes;
    int result;
};

class Trailer : public testing::TestWithParam<TrailerCase> {};

TEST_P(Trailer, Check)
{
    const auto &b = GetParam().bytes;
    EXPECT_EQ(checkout_file_ok(b.data(), static_cast<uint32_t>(b.size())), GetParam().result);
}

std::vector<uint8_t> with_byte_changed(size_t at)
{
    auto img = images::merged(5000);
    img[at] ^= 0x40;
    return img;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trailer,
    testing::Values(TrailerCase{"empty", {}, -1}, TrailerCase{"three_bytes", {0xFF, 0xFF, 0xFF}, -1},
                    // The checksum of no bytes is the preset, all ones.
                    TrailerCase{"only_a_trailer", {0xFF, 0xFF, 0xFF, 0xFF}, 0},
                    TrailerCase{"abc", {0x61, 0x62, 0x63, 0xCA, 0xDB, 0xBE, 0x3D}, 0},
                    TrailerCase{"abc_trailer_reversed", {0x61, 0x62, 0x63, 0x3D, 0xBE, 0xDB, 0xCA}, -1},
                    TrailerCase{"image", images::merged(5000), 0},
                    TrailerCase{"first_byte_changed", with_byte_changed(0), -1},
                    TrailerCase{"last_byte_before_trailer_changed", with_byte_changed(4995), -1},
                    TrailerCase{"trailer_byte_changed", with_byte_changed(4999), -1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
