// Flash command packets byte for byte, the erase run with its progress line,
// the init sequence, chunked reads and the status signals.
#include <cstring>

#include "device/flash_cmd.h"
#include "device/flash_erase.h"
#include "device/flash_rw.h"
#include "device/status_signal.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using harness::PrintTo;

// The step of 7 is odd, so all 256 byte values appear before the sequence repeats, and a copy
// shifted by fewer than 256 bytes never compares equal. pattern(232, 3) starts 3, 10, 17.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// The command sits in a callable because the table is built before a test runs; the packet must go
// out inside the test body, where the fixture records it.
struct PacketCase {
    const char *name;
    std::function<void()> send;
    const char *header;
};

class Packets : public LinkTest, public testing::WithParamInterface<PacketCase> {};

TEST_P(Packets, HeaderGoesOutByteForByte)
{
    GetParam().send();
    // A fatal check, because the next line indexes element 0; it also shows that one call sends
    // exactly one command.
    ASSERT_EQ(harness::command_headers().size(), 1u);
    EXPECT_EQ(harness::command_headers()[0], GetParam().header);
}

// Shared by the write and read cases, so its contents may change between them; only headers are
// compared. Being at namespace scope, it can be used by lambdas that capture nothing.
uint8_t chunk[256];

// In the write and read headers, bytes 5 to 8 hold the address and bytes 11 and 12 the length,
// both high byte first; bytes 9 and 10 hold 0x9000 plus the length. 232 is 0xE8, giving 90 E8 and
// then 00 E8; 256 carries into the high byte, giving 91 00 and 01 00. Erase packets leave the
// length at zero.
INSTANTIATE_TEST_SUITE_P(
    Examples, Packets,
    testing::Values(
        PacketCase{"write_256_at_7000", [] { firm_write_buf(chunk, 0x7000, 256); },
                   "51 A1 02 00 00 00 00 70 00 91 00 01 00 00 00 00"},
        PacketCase{"write_232_at_7300", [] { firm_write_buf(chunk, 0x7300, 232); },
                   "51 A1 02 00 00 00 00 73 00 90 E8 00 E8 00 00 00"},
        PacketCase{"read_256_at_1000", [] { firm_read_buf(chunk, 0x1000, 256); },
                   "51 A1 03 00 00 00 00 10 00 91 00 01 00 00 00 00"},
        PacketCase{"read_44", [] { firm_read_buf(chunk, 0x2C000, 44); },
                   "51 A1 03 00 00 00 02 C0 00 90 2C 00 2C 00 00 00"},
        // Erase packets carry their chunk field low byte first.
        PacketCase{"sector_erase_at_1000", [] { flash_erase(0x1000, 0x20); },
                   "51 A1 20 00 00 00 00 10 00 00 90 00 00 00 00 00"},
        PacketCase{"chip_erase", [] { flash_erase(0, 0xC7); },
                   "51 A1 C7 00 00 00 00 00 00 00 90 00 00 00 00 00"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Swap, ReversesBytes)
{
    EXPECT_EQ(swap16(0x1234), 0x3412);
    EXPECT_EQ(swap32(0x12345678), 0x78563412u);
}

TEST_F(LinkTest, WriteCarriesItsDataThenZerosAndProgramsFlash)
{
    auto data = pattern(232, 3);
    EXPECT_EQ(firm_write_buf(data.data(), 0x7300, 232), 232);
    // Transfer 0 is the length query that precedes each command, so the packet itself is at index
    // 1.
    auto cmd = harness::transfers()[1].data;
    ASSERT_EQ(cmd.size(), 384u);
    EXPECT_EQ(std::vector<uint8_t>(cmd.begin() + 16, cmd.begin() + 248), data);
    // 16 header bytes and 232 data bytes leave 136 of the 384, which must be zero and not remains
    // of an earlier packet.
    EXPECT_EQ(std::vector<uint8_t>(cmd.begin() + 248, cmd.end()), std::vector<uint8_t>(136, 0));
    EXPECT_EQ(std::vector<uint8_t>(dev().flash.begin() + 0x7300, dev().flash.begin() + 0x7300 + 232), data);
}

TEST_F(LinkTest, FailedWriteReturnsMinusOne)
{
    // The programming command stays busy without end, so the write has to give up by itself for
    // this test to finish.
    sim::inject({sim::FaultKind::busy, sim::Cmd::program, sim::forever});
    EXPECT_EQ(firm_write_buf(chunk, 0x7000, 256), -1);
}

TEST_F(LinkTest, InitSequenceSendsThreePacketsAndIgnoresTheirFate)
{
    sim::inject({sim::FaultKind::busy, sim::Cmd::any, sim::forever});
    // Starts at -1 so that the 0 checked below can only have come from init_device.
    int ret = -1;
    EXPECT_EQ(harness::captured([&] { ret = init_device(); }), texts::init);
    EXPECT_EQ(ret, 0);
    std::vector<std::vector<uint8_t>> want(3, std::vector<uint8_t>(384, 0));
    want[0][0] = 0x51, want[0][1] = 0x52, want[0][254] = 0x53, want[0][255] = 0x54;
    want[1][0] = 0x51, want[1][1] = 0xA1, want[1][2] = 0x39;
    // Copies the second packet, so it must follow the line that fills it; the two differ only in
    // byte 8.
    want[2] = want[1], want[2][8] = 0x1C;
    std::vector<std::vector<uint8_t>> sent;
    // Only SET_CUR transfers carry packets to the device; the length queries and status polls
    // around them are dropped.
    for (const auto &t : harness::transfers()) {
        if (t.request == sim::SET_CUR)
            sent.push_back(t.data);
    }
    EXPECT_EQ(sent, want);
}

// The expected result is the 384-byte packet size after a successful erase, 0 when there are no
// sectors and -1 on failure.
struct EraseCase {
    const char *name;
    uint32_t addr, sectors;
    std::vector<sim::Fault> faults;
    std::string output;
    int result;
    std::vector<uint32_t> erased;  // sector addresses left blank
};

class EraseSector : public LinkTest, public testing::WithParamInterface<EraseCase> {};

// Each percentage is printed before its sector's erase, each erase is followed
// by a 50 ms pause, and a failed erase ends the run with the newline.
TEST_P(EraseSector, ProgressPausesAndStop)
{
    const EraseCase &c = GetParam();
    // Flash starts as zeros, so a sector whose first byte reads 0xFF was erased by this run.
    std::fill(dev().flash.begin(), dev().flash.end(), 0x00);
    for (const auto &f : c.faults)
        sim::inject(f);
    int ret = 0;
    EXPECT_EQ(harness::captured([&] { ret = erase_sector(c.addr, c.sectors); }), c.output);
    EXPECT_EQ(ret, c.result);
    std::vector<uint32_t> erased;
    for (uint32_t a = 0; a < sim::flash_bytes; a += sim::sector_bytes) {
        if (dev().flash[a] == 0xFF)
            erased.push_back(a);
    }
    EXPECT_EQ(erased, c.erased);
    // The trace is compared only for runs that succeed. In each sector's part the first ~50 comes
    // before the poll and the second is the pause after the erase, which follows the last sector
    // too.
    if (c.result >= 0) {
        std::string want;
        for (uint32_t i = 0; i < c.sectors; i++)
            want += std::string(i ? " " : "") + "len cmd len ~50 poll:V ~50";
        EXPECT_EQ(harness::trace(), want);
    }
}

// Percentages round down after multiplying: sector 4 of 7 is 400 / 7 = 57, where 4 * (100 / 7)
// would give 56. In second_fails the busy fault starts at the second erase; the device still
// blanks 0x8000 but never reports completion, so 66 is printed, the run returns -1 and 0x9000
// stays untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, EraseSector,
    testing::Values(
        EraseCase{"three_from_7000", 0x7000, 3, {}, texts::steps("erase", {33, 66, 100}) + "\n", 384,
                  {0x7000, 0x8000, 0x9000}},
        EraseCase{"seven_truncates", 0, 7, {}, texts::steps("erase", {14, 28, 42, 57, 71, 85, 100}) + "\n",
                  384, {0x0000, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000}},
        EraseCase{"none", 0x7000, 0, {}, "\n", 0, {}},
        EraseCase{"second_fails", 0x7000, 3, {{sim::FaultKind::busy, sim::Cmd::sector_erase, sim::forever, 2}},
                  texts::steps("erase", {33, 66}) + "\n", -1, {0x7000, 0x8000}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinkTest, EraseAllInitsThenErasesTheChip)
{
    std::fill(dev().flash.begin(), dev().flash.end(), 0x00);
    EXPECT_EQ(harness::captured([] { EXPECT_EQ(erase_all(), 384); }), texts::init);
    // The three init packets must reach the device before the chip erase.
    EXPECT_EQ(dev().commands, (std::vector<sim::Cmd>{sim::Cmd::init_qr, sim::Cmd::init, sim::Cmd::init,
                                                     sim::Cmd::chip_erase}));
    EXPECT_EQ(dev().flash, std::vector<uint8_t>(sim::flash_bytes, 0xFF));
}

struct ReadCase {
    const char *name;
    uint32_t addr, size;
    std::vector<sim::Fault> faults;
    std::vector<std::pair<uint32_t, uint32_t>> asks;  // address, length of each read sent
};

class ReadMem : public LinkTest, public testing::WithParamInterface<ReadCase> {};

// Short answers are no failure: the next read starts at the first byte that did not come.
TEST_P(ReadMem, ReadsInChunksFromWhereTheLastAnswerEnded)
{
    const ReadCase &c = GetParam();
    auto data = pattern(c.size, 11);
    std::copy(data.begin(), data.end(), dev().flash.begin() + c.addr);
    for (const auto &f : c.faults)
        sim::inject(f);
    // The 16 extra 0xCC bytes reveal a read that writes past the requested size.
    std::vector<uint8_t> buf(c.size + 16, 0xCC);
    EXPECT_EQ(harness::captured([&] { EXPECT_EQ(firm_read_mem(buf.data(), c.addr, c.size), 0); }), "");
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.size), data);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + c.size, buf.end()), std::vector<uint8_t>(16, 0xCC));
    std::vector<std::pair<uint32_t, uint32_t>> asks;
    for (const auto &h : harness::transfers()) {
        if (h.request == sim::SET_CUR) {
            const uint8_t *p = h.data.data();
            // The top byte is widened before its shift because a plain uint8_t promotes to int,
            // where a value of 0x80 or more would reach the sign bit.
            asks.push_back({(uint32_t{p[5]} << 24) | (p[6] << 16) | (p[7] << 8) | p[8], (p[11] << 8) | p[12]});
        }
    }
    EXPECT_EQ(asks, c.asks);
}

std::vector<std::pair<uint32_t, uint32_t>> sixteen_reads()
{
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (uint32_t a = 0; a < 4096; a += 256)
        v.push_back({a, 256});
    return v;
}

// Each request asks for the smaller of 256 and what is left. With answers of 100, a read of 600
// has 500, 400, 300, 200 and 100 left in turn, so the address moves by 0x64 and only the last two
// requests shrink, to 200 and 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadMem,
    testing::Values(
        ReadCase{"300_bytes", 0x7000, 300, {}, {{0x7000, 256}, {0x7100, 44}}},
        ReadCase{"one_sector", 0, 4096, {}, sixteen_reads()},
        ReadCase{"answers_of_100", 0x1000, 600, {{sim::FaultKind::answer_length, sim::Cmd::read, 100}},
                 {{0x1000, 256}, {0x1064, 256}, {0x10C8, 256}, {0x112C, 256}, {0x1190, 200}, {0x11F4, 100}}}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadAnswerCase {
    const char *name;
    std::vector<sim::Fault> faults;
};

class BadAnswer : public LinkTest, public testing::WithParamInterface<BadAnswerCase> {};

// An answer that states no bytes, more than asked, or more than its reply
// carried is a failed read: nothing is copied and the read stops.
TEST_P(BadAnswer, IsAFailedReadAndNothingIsCopied)
{
    for (const auto &f : GetParam().faults)
        sim::inject(f);
    // Flash holds 0x5A and the buffer 0xCC, so even one copied byte would show.
    std::fill(dev().flash.begin(), dev().flash.begin() + 4096, 0x5A);
    std::vector<uint8_t> buf(4096 + 400, 0xCC);
    int ret = 0;
    EXPECT_EQ(harness::captured([&] { ret = firm_read_mem(buf.data(), 0, 4096); }), texts::read_err);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0xCC));
    // One command means the failed chunk is neither retried nor followed by the next.
    EXPECT_EQ(dev().commands.size(), 1u);
}

// Each chunk asks for 256 bytes, so a stated 300 is already too long. The never_done case has no
// bad length; it shows that a read that stays busy ends the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadAnswer,
    testing::Values(BadAnswerCase{"length_zero", {{sim::FaultKind::answer_length, sim::Cmd::read, 0}}},
                    BadAnswerCase{"longer_than_asked", {{sim::FaultKind::answer_length, sim::Cmd::read, 300}}},
                    BadAnswerCase{"longer_than_a_reply_holds",
                                  {{sim::FaultKind::answer_length, sim::Cmd::read, 0xFFFF}}},
                    BadAnswerCase{"longer_than_carried", {{sim::FaultKind::reply_truncated, sim::Cmd::read, 100}}},
                    BadAnswerCase{"never_done", {{sim::FaultKind::busy, sim::Cmd::read, sim::forever}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinkTest, StatusSignalsAreStandardSetFeaturesWhoseFailureIsIgnored)
{
    sim::inject({sim::FaultKind::set_feature_fails});
    set_feature_status_1();
    set_feature_status_2();
    auto t = harness::transfers();
    // Two transfers are expected although the injected fault makes the requests fail, so the first
    // failure must not hold back the second signal.
    ASSERT_EQ(t.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(t[i].request_type, 0x00);
        EXPECT_EQ(t[i].request, 0x03);
        EXPECT_EQ(t[i].value, 0);
        EXPECT_EQ(t[i].length, 0);
        EXPECT_EQ(t[i].timeout_ms, 10u);
    }
    // The index is the only field that tells the two signals apart.
    EXPECT_EQ(t[0].index, 0x0000);
    EXPECT_EQ(t[1].index, 0x0100);
}

}  // namespace
