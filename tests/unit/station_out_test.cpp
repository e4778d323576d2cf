// The station's output queue on a pipe (and a socket) that its reader stops
// reading: no write waits, lines past the bound are dropped and counted in one line
// once the reader reads again, the summary is never dropped, and a frame
// waits its turn whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "station/station_out.h"
#include "tool_texts.h"

namespace {

class OutQueue : public testing::Test {
protected:
    int ends[2] = {-1, -1};

    // A pipe of one page, so that a few lines fill it; the queue writes its
    // write end, as the station writes its standard output.
    void SetUp() override
    {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        out_begin(ends[1]);
    }
    void TearDown() override
    {
        out_begin(STDOUT_FILENO);
        close(ends[0]);
        close(ends[1]);
    }

    static void line(const std::string &text) { out_line((text + "\n").data(), text.size() + 1); }

    // What the pipe holds now, the queue let go on as the reader reads.
    std::string read_all()
    {
        std::string got;
        char buf[4096];
        for (;;) {
            ssize_t n = read(ends[0], buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                out_flush();
                continue;
            }
            if (!out_waiting())
                return got;
            out_flush();
        }
    }

    static std::vector<std::string> lines_of(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
};

// Lines written while nothing reads: each call returns at once (a blocking
// one would hang here); those past the bound are gone, and their count comes
// in their place, once, before the next line kept.
TEST_F(OutQueue, LinesPastTheBoundAreCountedInOneLine)
{
    const std::string pad(100, 'x');
    const size_t written = 2 * out_waiting_bytes_max / pad.size();
    for (size_t i = 0; i < written; i++)
        line(std::to_string(i) + " " + pad);
    EXPECT_TRUE(out_waiting());
    std::string first = read_all();
    line("after");
    std::vector<std::string> got = lines_of(first + read_all());
    ASSERT_GE(got.size(), 3u);
    size_t kept = got.size() - 2;
    // Whole lines, in order, from the first: what the pipe and the bound took.
    size_t kept_bytes = 0;
    for (size_t i = 0; i < kept; i++) {
        ASSERT_EQ(got[i], std::to_string(i) + " " + pad);
        kept_bytes += got[i].size() + 1;
    }
    // The bound, beside what the pipe itself took; full to a line.
    EXPECT_LE(kept_bytes, 4096 + out_waiting_bytes_max);
    EXPECT_GT(kept_bytes + pad.size() + 6, out_waiting_bytes_max);
    EXPECT_EQ(got[kept] + "\n", texts::station::lines_lost(written - kept));
    EXPECT_EQ(got[kept + 1], "after");
}

// A socket as standard output, full, its reader reading nothing: it is
// sent to without waiting as well (a send that waits would hang here).
TEST(OutQueueOnASocket, NoLineWaitsForItsReader)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const std::string filler(1024, '#');
    while (send(ends[1], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    out_begin(ends[1]);
    const std::string text = "1-1 write 50%\n";
    for (int i = 0; i < 100; i++)
        out_line(text.data(), text.size());
    EXPECT_TRUE(out_waiting());
    out_begin(STDOUT_FILENO);
    close(ends[0]);
    close(ends[1]);
}

// The summary comes after the lines kept and the count of those lost, all of
// it, however much the bound had to drop before.
TEST_F(OutQueue, TheSummaryIsKeptPastTheBound)
{
    const std::string pad(100, 'x');
    const size_t written = 2 * out_waiting_bytes_max / pad.size();
    for (size_t i = 0; i < written; i++)
        line(pad);
    out_keep_all();
    for (size_t i = 0; i < written; i++)
        line("summary " + std::to_string(i));
    std::vector<std::string> got = lines_of(read_all());
    size_t kept = 0;
    while (kept < got.size() && got[kept] == pad)
        kept++;
    ASSERT_EQ(got.size(), kept + 1 + written);
    EXPECT_EQ(got[kept] + "\n", texts::station::lines_lost(written - kept));
    for (size_t i = 0; i < written; i++)
        ASSERT_EQ(got[kept + 1 + i], "summary " + std::to_string(i));
}

// A frame is never dropped and goes out whole after what came before it;
// while any of it waits, out_waiting says so and the station draws no other.
TEST_F(OutQueue, AFrameWaitsWholeBehindTheLinesBeforeIt)
{
    const std::string frame(3 * 4096, 'f');
    line("before");
    out_frame(frame.data(), frame.size());
    EXPECT_TRUE(out_waiting());
    EXPECT_EQ(out_poll_fd() >= 0, true);
    EXPECT_EQ(read_all(), "before\n" + frame);
    EXPECT_FALSE(out_waiting());
    EXPECT_EQ(out_poll_fd(), -1);
}

}  // namespace
