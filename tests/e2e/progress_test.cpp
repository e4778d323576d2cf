// --progress-fd through the real binary, to a reader that stops reading: a
// FIFO filled before the run starts. The run's work never waits on it: the
// update completes, or a stop ends it with its record, and the events lost
// are counted in the first that gets through. And a descriptor on the image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>
#include <string_view>

#include "fixture.h"

namespace e2e_test {
namespace {

class SlowReader : public EndToEnd {
protected:
    std::string fifo, record;
    int reader = -1;

    void SetUp() override
    {
        make_image(e2e::flash_part_offset + payload_bytes);
        sim::attach(flash_pid);
        fifo = testbed.temp_path("events");
        record = testbed.temp_path("records.jsonl");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The test's own end reads, so the run's open never waits; it is
        // filled to the brim before the run starts.
        reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const std::string filler = std::string(63, '#') + "\n";
        while (write(reader, filler.data(), filler.size()) > 0) {
        }
    }
    void TearDown() override
    {
        if (reader >= 0)
            close(reader);
    }

    // Whatever is in the FIFO now.
    std::string drain()
    {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }

    // The run, its events on the FIFO as descriptor 3, its record in record.
    e2e::Run run_to_fifo(e2e::RunOptions opt)
    {
        opt.program = "sh";
        opt.limit = std::chrono::seconds(60);
        return testbed.run({"-c", "exec \"$0\" --progress-fd 3 --result \"$1\" \"$2\" 3>\"$3\"", e2e::zimflash_binary(),
                            record, image_path, fifo},
                           opt);
    }

    static std::vector<nlohmann::json> events_in(const std::string &text)
    {
        std::vector<nlohmann::json> events;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("#"))
                events.push_back(nlohmann::json::parse(line));
        }
        return events;
    }
};

// Read once, as the read-back begins: the update went on meanwhile, and the
// first event that then gets through says how many were dropped.
TEST_F(SlowReader, TheUpdateCompletesAndTheLostEventsAreCounted)
{
    std::string said, events;
    e2e::RunOptions opt;
    opt.on_out = [&](std::string_view s) {
        said.append(s);
        if (events.empty() && said.find(texts::verify_step) != std::string::npos)
            events = drain();
    };
    e2e::Run r = run_to_fifo(opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, update_head + success);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(images::image_differs_at(sim::model().devices[0].flash, image), -1);
    ASSERT_FALSE(events.empty()) << "the read-back was not seen";
    // The run may have put an event in while the test was reading.
    std::vector<nlohmann::json> got = events_in(events + drain());
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(got.front().contains("lost")) << got.front().dump();
    EXPECT_GT(got.front()["lost"].get<int>(), 0);
    EXPECT_EQ(got.back()["event"], "result");
    EXPECT_EQ(got.back()["result"], "ok");
}

// Never read at all: SIGTERM in the write ends the run as a stop does, 143,
// with its record on disk, however full the pipe.
TEST_F(SlowReader, AStopEndsTheRunWithItsRecord)
{
    std::string said;
    bool sent = false;
    e2e::RunOptions opt;
    opt.on_out = [&](std::string_view s) {
        said.append(s);
        if (!sent && said.find("write addr") != std::string::npos) {
            testbed.signal_run(SIGTERM);
            sent = true;
        }
    };
    e2e::Run r = run_to_fifo(opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    std::vector<nlohmann::json> records = events_in(contents(record));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "interrupted");
    EXPECT_EQ(records[0]["exit"], 128 + SIGTERM);
    EXPECT_EQ(events_in(drain()).size(), 0u);
}

// `--progress-fd 3 3<>image.bin`: the events would go over the image. The
// run refuses in one line before any USB, and the image stays as it was.
TEST_F(SlowReader, ADescriptorOnTheImageIsRefusedBeforeAnyUsb)
{
    e2e::RunOptions opt;
    opt.program = "sh";
    e2e::Run r = testbed.run({"-c", "exec \"$0\" --progress-fd 3 \"$1\" 3<>\"$1\"", e2e::zimflash_binary(), image_path},
                             opt);
    EXPECT_EQ(r.out, texts::progress_fd_is(3, "image"));
    EXPECT_EQ(r.status, failed);
    EXPECT_EQ(testbed.opens(0), 0);
    std::string now = contents(image_path);
    EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.end()), image);
}

}  // namespace
}  // namespace e2e_test
