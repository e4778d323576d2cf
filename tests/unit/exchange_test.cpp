// The command exchange: its three transfers, its send and poll budgets, and
// where it pauses, in both directions.
#include <cstring>

#include "device/command_exchange.h"
#include "device/flash_cmd.h"
#include "harness.h"

namespace {

using harness::PrintTo;

// Joins n copies of s end to end, and gives an empty string for n of 0. The pieces passed in end
// in a space, so results can be chained with + into one trace.
std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// A sector erase stands for the status direction, a read for the data direction.
int run_write()
{
    // The command struct is passed as raw bytes, and the same buffer is what the exchange sends.
    flash_cmd cmd = make_erase_cmd(SUB_SECTOR_ERASE, 0x1000);
    return write_buf_2_flash(reinterpret_cast<uint8_t *>(&cmd));
}

// The answer replaces the command in this local buffer and is dropped here; only the return value
// and the trace matter to the callers.
int run_read()
{
    flash_cmd cmd = make_flash_cmd(SUB_READ, 0x1000, 256);
    return read_flash_2_buf(reinterpret_cast<uint8_t *>(&cmd));
}

// The trace of a send that goes through at once: a length query, the command, a second length
// query, then a 50 ms pause before the first poll. A ! marks a failed transfer, and the letter
// after poll: is the status: U for busy, V for done, ? for anything else.
const std::string send = "len cmd len ~50 ";
// 22 failed sends with a pause after each but the last. The exchange then goes on to the second
// length query and the polls all the same, so this part holds 21 + 1 = 22 pauses.
const std::string silent_send = "len " + repeat("cmd! ~50 ", 21) + "cmd! len ~50 ";

// One fault setting with what it must lead to in each direction. Both tests below run every case,
// so the two directions can differ in pauses and in return value.
struct ExchangeCase {
    const char *name;
    std::vector<sim::Fault> faults;
    // Every expected trace ends in a space, as its pieces do.
    std::string write_trace;
    // 384, the bytes of a whole command, on success; -1 when the polls run out.
    int write_result;
    std::string read_trace;
    // 0 on success, unlike the status direction's 384; -1 on failure.
    int read_result;
};

class Exchange : public LinkTest, public testing::WithParamInterface<ExchangeCase> {
protected:
    // Must come before the command is run, as the faults act on the transfers that follow.
    void inject()
    {
        for (const auto &f : GetParam().faults)
            sim::inject(f);
    }
};

TEST_P(Exchange, StatusDirection)
{
    inject();
    int ret = 0;
    // The exchange itself prints nothing, even when it fails.
    EXPECT_EQ(harness::captured([&] { ret = run_write(); }), "");
    // The added space matches the one that ends each expected trace.
    EXPECT_EQ(harness::trace() + " ", GetParam().write_trace);
    EXPECT_EQ(ret, GetParam().write_result);
}

TEST_P(Exchange, DataDirection)
{
    inject();
    int ret = 0;
    EXPECT_EQ(harness::captured([&] { ret = run_read(); }), "");
    EXPECT_EQ(harness::trace() + " ", GetParam().read_trace);
    EXPECT_EQ(ret, GetParam().read_result);
}

using sim::FaultKind;
constexpr int forever = sim::forever;

// The poll budget is 21 in both directions. A busy reply is paused after only if another poll
// follows, so busy_forever has 20 pauses in the status direction and none in the data direction;
// any other non-answer is paused after even at the last poll, which gives 21.
INSTANTIATE_TEST_SUITE_P(
    Cases, Exchange,
    testing::Values(
        ExchangeCase{"done_at_once", {}, send + "poll:V ", 384, send + "poll:V ", 0},
        // Busy replies are paused between in the status direction only.
        ExchangeCase{"busy_three_times",
                     {{FaultKind::busy, sim::Cmd::any, 3}},
                     send + "poll:U ~50 poll:U ~50 poll:U ~50 poll:V ", 384,
                     send + "poll:U poll:U poll:U poll:V ", 0},
        ExchangeCase{"busy_forever",
                     {{FaultKind::busy, sim::Cmd::any, forever}},
                     send + repeat("poll:U ~50 ", 20) + "poll:U ", -1,
                     send + repeat("poll:U ", 21), -1},
        // A status that is neither busy nor done is no answer yet: paused after, in both.
        ExchangeCase{"garbage_status_once",
                     {{FaultKind::garbage_status, sim::Cmd::any, 1}},
                     send + "poll:? ~50 poll:V ", 384,
                     send + "poll:? ~50 poll:V ", 0},
        ExchangeCase{"garbage_forever",
                     {{FaultKind::garbage_status, sim::Cmd::any, forever}},
                     send + repeat("poll:? ~50 ", 21), -1,
                     send + repeat("poll:? ~50 ", 21), -1},
        // A poll that succeeds with no bytes carries no status: no answer yet.
        ExchangeCase{"zero_length_poll",
                     {{FaultKind::zero_length_poll, sim::Cmd::any, 2}},
                     send + "poll ~50 poll ~50 poll:V ", 384,
                     send + "poll ~50 poll ~50 poll:V ", 0},
        ExchangeCase{"zero_length_forever",
                     {{FaultKind::zero_length_poll, sim::Cmd::any, forever}},
                     send + repeat("poll ~50 ", 21), -1,
                     send + repeat("poll ~50 ", 21), -1},
        ExchangeCase{"polls_fail_twice",
                     {{FaultKind::poll_fails, sim::Cmd::any, 2}},
                     send + "poll! ~50 poll! ~50 poll:V ", 384,
                     send + "poll! ~50 poll! ~50 poll:V ", 0},
        ExchangeCase{"sends_fail_twice",
                     {{FaultKind::send_fails, sim::Cmd::any, 2}},
                     "len cmd! ~50 cmd! ~50 cmd len ~50 poll:V ", 384,
                     "len cmd! ~50 cmd! ~50 cmd len ~50 poll:V ", 0},
        // The last of 22 attempts goes through: the budget is 22 sends, 21 pauses.
        ExchangeCase{"sends_fail_21_times",
                     {{FaultKind::send_fails, sim::Cmd::any, 21}},
                     "len " + repeat("cmd! ~50 ", 21) + "cmd len ~50 poll:V ", 384,
                     "len " + repeat("cmd! ~50 ", 21) + "cmd len ~50 poll:V ", 0},
        // A device that never answers: 43 pauses, about 2.15 s.
        ExchangeCase{"silent_device",
                     {{FaultKind::send_fails, sim::Cmd::any, forever},
                      {FaultKind::poll_fails, sim::Cmd::any, forever}},
                     silent_send + repeat("poll! ~50 ", 21), -1,
                     silent_send + repeat("poll! ~50 ", 21), -1},
        // Fewer than 384 bytes moved without an error counts as sent.
        ExchangeCase{"short_send",
                     {{FaultKind::send_short, sim::Cmd::any, 100}},
                     send + "poll:V ", 384,
                     send + "poll:V ", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinkTest, SilentDeviceSpends43PausesOf50ms)
{
    sim::inject({sim::FaultKind::send_fails, sim::Cmd::any, sim::forever});
    sim::inject({sim::FaultKind::poll_fails, sim::Cmd::any, sim::forever});
    run_write();
    // 22 pauses in the send part and 21 in the polls. The parentheses matter: they make 43
    // elements of 50, where braces would make a list of the two numbers.
    EXPECT_EQ(harness::pauses(), std::vector<uint32_t>(43, 50));
    // 43 * 50 ms = 2150 ms on the virtual clock, so the failed transfers themselves add no time to
    // it.
    EXPECT_EQ(sim::model().now_ms, 2150u);
}

TEST_F(LinkTest, TransfersAreExactlyAsTheDeviceExpects)
{
    run_write();
    auto t = harness::transfers();
    // Length query, command, length query, one poll. It has to be an ASSERT, because the loop
    // below indexes four entries.
    ASSERT_EQ(t.size(), 4u);
    struct Expect {
        // The rows are in the order of the transfers. The top bit of rt is the USB direction: set
        // in 0xA0 for the replies the host reads, clear in 0x20 for the command it sends.
        uint8_t rt, req;
        uint16_t length;
        unsigned timeout;
    } want[] = {{0xA0, 0x85, 2, 2}, {0x20, 0x01, 384, 1}, {0xA0, 0x85, 2, 2}, {0xA0, 0x81, 384, 1}};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t[i].request_type, want[i].rt);
        EXPECT_EQ(t[i].request, want[i].req);
        // Value and index are the same for all four transfers, so they are not in the table.
        EXPECT_EQ(t[i].value, 0x0200);
        EXPECT_EQ(t[i].index, 0x0400);
        EXPECT_EQ(t[i].length, want[i].length);
        EXPECT_EQ(t[i].timeout_ms, want[i].timeout);
    }
}

// A done reply of n bytes leaves its n - 1 answer bytes, then zeros to byte
// 383; bytes past the 384 sent are not touched.
TEST_F(LinkTest, ReadAnswerIsCopiedWithoutStatusAndZeroFilled)
{
    // Gives 0xA0 to 0xDF, all different and none of them zero. More are set than the 20 that the
    // reply will carry, so a byte copied from too far would show.
    for (uint32_t i = 0; i < 64; i++)
        dev().flash[0x1000 + i] = static_cast<uint8_t>(0xA0 + i);
    // 37 bytes in all: the status byte, the 16 header bytes and 20 of the 256 data bytes asked
    // for.
    sim::inject({sim::FaultKind::reply_truncated, sim::Cmd::read, 17 + 20});
    flash_cmd cmd = make_flash_cmd(SUB_READ, 0x1000, 256);
    uint8_t *buf = reinterpret_cast<uint8_t *>(&cmd);
    // Marks all that follows the header with a value found neither in the expected data nor in the
    // zero fill, so that untouched bytes can be told from written ones. The header is left alone
    // because it is the command to be sent.
    memset(buf + 16, 0xCC, sizeof cmd - 16);
    // A short answer still counts as success at this level; the missing data shows only as zeros.
    ASSERT_EQ(read_flash_2_buf(buf), 0);
    // The answer's header lands at the start of the buffer, so the status byte has been dropped.
    // Bytes 5 to 8 are the address, high byte first: 00 00 10 00 is 0x1000.
    EXPECT_EQ(harness::hex(buf, 16), "51 A1 03 00 00 00 00 10 00 91 00 01 00 00 00 00");
    for (uint32_t i = 0; i < 20; i++)
        EXPECT_EQ(buf[16 + i], 0xA0 + i) << i;
    // The answer ends at 16 + 20 = 36, and zeros must have replaced the marker from there to the
    // end of the 384 bytes.
    for (uint32_t i = 36; i < 384; i++)
        ASSERT_EQ(buf[i], 0) << i;
    // The struct is larger than one transfer, and its tail must keep the marker.
    for (uint32_t i = 384; i < sizeof cmd; i++)
        ASSERT_EQ(buf[i], 0xCC) << i;
}

TEST_F(LinkTest, FailedReadLeavesTheBufferAsItWas)
{
    sim::inject({sim::FaultKind::busy, sim::Cmd::read, sim::forever});
    flash_cmd cmd = make_flash_cmd(SUB_READ, 0x1000, 256);
    // The read works in place, so a copy of the whole struct is needed to show that nothing in it
    // was changed.
    flash_cmd before = cmd;
    EXPECT_EQ(read_flash_2_buf(reinterpret_cast<uint8_t *>(&cmd)), -1);
    // Covers the header too: after a failure the buffer still holds the command, not part of an
    // answer.
    EXPECT_EQ(memcmp(&cmd, &before, sizeof cmd), 0);
}

}  // namespace
