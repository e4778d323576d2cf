// --progress-fd: the events each kind of run gives, line for line, while its
// output stays what it is without them; a descriptor that is no use is
// refused in one line before any USB.
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <utility>

#include "device/stop.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

using namespace harness::table_words;
using harness::PrintTo;
using sim::Cmd;

std::string phase(const char *p)
{
    return std::string(R"({"event":"phase","phase":")") + p + "\"}";
}

// The phase's event, then one per percent.
std::vector<std::string> steps(const char *p, std::initializer_list<int> percents)
{
    std::vector<std::string> lines{phase(p)};
    for (int n : percents)
        lines.push_back(std::string(R"({"event":"percent","phase":")") + p + R"(","percent":)" + std::to_string(n) +
                        "}");
    return lines;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// where: "\"erase\",33" or "null,null"; failure: JSON, "null" or "\"...\"".
std::string result(const char *result, int exit, const char *where, const char *state, const std::string &failure,
                   const char *reason)
{
    std::string w = where;
    size_t comma = w.find(',');
    return std::string(R"({"event":"result","result":")") + result + R"(","exit":)" + std::to_string(exit) +
           R"(,"phase":)" + w.substr(0, comma) + R"(,"percent":)" + w.substr(comma + 1) + R"(,"device_state":")" +
           state + R"(","failure":)" + failure + R"(,"reason":)" + reason + "}";
}

// A 1000-byte flash part: one sector, four chunks each way.
const std::vector<std::string> update_1000 = steps("check", {}) + steps("erase", {100}) +
                                             steps("write", {1, 26, 52, 77}) + steps("read_back", {25, 51, 76, 100});
const std::string ok_1000 = result("ok", 0, R"("read_back",100)", "holds_image", "null", "null");

struct EventsCase {
    const char *name;
    uint16_t pid;          // the device attached; 0: none
    uint32_t image_bytes;  // of the merged image
    bool bootloader_in_flash;
    std::vector<sim::Fault> faults;
    bool stop_in_second_write;  // SIGTERM during the second chunk's program
    std::vector<std::string> events;
    std::vector<std::string> options = {};  // before the image
};

class Events : public ToolTest, public testing::WithParamInterface<EventsCase> {
protected:
    // The world of the case afresh: its device, its flash, its faults.
    void world(const EventsCase &c, const std::vector<uint8_t> &img, uint32_t stop_at)
    {
        sim::reset();
        fake_libusb::reset();
        stop_reset();
        if (c.pid != 0) {
            sim::Device &d = sim::attach(c.pid);
            if (c.bootloader_in_flash) {
                auto part = images::bootloader(img);
                std::copy(part.begin(), part.end(), d.flash.begin());
            }
        }
        for (const sim::Fault &f : c.faults)
            sim::inject(f);
        if (stop_at != 0)
            sim::inject({.kind = FaultKind::signal_at, .value = static_cast<int>(stop_at), .signo = SIGTERM});
    }

    // The transfer, counted from 1, that carries the second program command.
    static uint32_t second_program_transfer()
    {
        std::vector<sim::Event> all = harness::transfers();
        int programs = 0;
        for (size_t i = 0; i < all.size(); i++) {
            const sim::Event &e = all[i];
            if (e.request == wire::SET_CUR && e.data.size() > wire::cmd_sub_offset &&
                e.data[wire::cmd_type_offset] == wire::cmd_type_flash &&
                e.data[wire::cmd_sub_offset] == wire::sub_program && ++programs == 2)
                return static_cast<uint32_t>(i + 1);
        }
        return 0;
    }

    static std::vector<std::string> lines_of(const std::string &path)
    {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

// The run with and without the option: the same output and status, the
// events beside them.
TEST_P(Events, TellWhatTheRunShowsAndLeaveItsOutputAsItIs)
{
    const EventsCase &c = GetParam();
    auto img = images::merged(c.image_bytes);
    std::string image = write_file("fw.bin", img);
    uint32_t stop_at = 0;
    if (c.stop_in_second_write) {
        world(c, img, 0);
        run(image);
        stop_at = second_program_transfer();
        ASSERT_NE(stop_at, 0u);
    }
    std::vector<std::string> args = c.options;
    args.push_back(image);
    world(c, img, stop_at);
    Run plain = run(args);
    world(c, img, stop_at);
    std::string events_path = dir + "/events.jsonl";
    int fd = open(events_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    args.insert(args.begin(), {"--progress-fd", std::to_string(fd)});
    Run told = run(args);
    close(fd);
    EXPECT_EQ(told.out, plain.out);
    EXPECT_EQ(told.status, plain.status);
    EXPECT_EQ(lines_of(events_path), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Events,
    testing::Values(
        EventsCase{"whole_update", flash_pid, wire::flash_part_offset + 1000, false, {}, false, update_1000 + std::vector{ok_1000}},
        EventsCase{"bootloader_kept", flash_pid, 0x39000 + 1000, true, {}, false, update_1000 + std::vector{ok_1000}},
        EventsCase{"boot_then_flash", boot_pid, wire::flash_part_offset + 1000, false, {}, false,
                   steps("boot", {}) + update_1000 + std::vector{ok_1000}},
        // Three sectors; the device leaves at the first erase, which prints no
        // failure line of its own: the events still say where.
        EventsCase{"device_lost_mid_erase", flash_pid, wire::flash_part_offset + 9000, false,
                   {{FaultKind::device_gone, Cmd::sector_erase}}, false,
                   steps("check", {}) + steps("erase", {33}) +
                       std::vector{result("failed", 255, R"("erase",33)", "incomplete", R"("erase failed at 33%")",
                                          R"("erase_failed")")}},
        // The cleanup erase of sector 0 shows its step; the failure stays where it was.
        EventsCase{"failed_verify", flash_pid, wire::flash_part_offset + 1000, false,
                   {{FaultKind::corrupt_read, Cmd::read, 0x123, 17}}, false,
                   update_1000 + steps("erase", {100}) +
                       std::vector{result("failed", 255, R"("read_back",100)", "incomplete",
                                          R"("read_back failed at 100%")", R"("verify_mismatch")")}},
        // After the stop no step is shown, and none is told: the cleanup goes quietly.
        EventsCase{"stopped_by_a_signal", flash_pid, wire::flash_part_offset + 1000, false, {}, true,
                   steps("check", {}) + steps("erase", {100}) + steps("write", {1, 26}) +
                       std::vector{result("interrupted", 128 + SIGTERM, R"("write",26)", "incomplete",
                                          R"("interrupted")", R"("interrupted")")}},
        // --changed-only's read before the erase is the check's, with its
        // percent; the flash past the bootloader differs, so all is written.
        EventsCase{"changed_only_reads_first", flash_pid, 0x39000 + 1000, true, {}, false,
                   steps("check", {25, 51, 76, 100}) + steps("erase", {100}) + steps("write", {1, 26, 52, 77}) +
                       steps("read_back", {25, 51, 76, 100}) + std::vector{ok_1000},
                   {"--changed-only"}},
        // A refusal's words are its one line.
        EventsCase{"no_device", 0, wire::flash_part_offset + 1000, false, {}, false,
                   {result("refused", 255, "null,null", "untouched",
                           nlohmann::json(texts::bare(texts::replug)).dump(), R"("no_device")")}}),
    [](const auto &info) { return std::string(info.param.name); });

// A reader that stops reading: the pipe is full from the start, and read
// once, at the first read transfer (one event missed) or at the first write
// (several in a row). The run goes on as it would; what could not be told
// is dropped, and the first event that gets through says how many were
// lost; with those counted, every event is accounted for. The reader costs
// the run one wait of 50 ms at most, for the first event it missed: those
// after it in a row are tried once, without waiting.
TEST_F(ToolTest, EventsAReaderDoesNotTakeAreDroppedAndCounted)
{
    sim::attach(sim::flash_pid);
    std::string image = write_file("fw.bin", images::merged(wire::flash_part_offset + 1000));
    uint64_t paused_ms = 0;
    pause_hooks::on_pause = [&paused_ms](uint32_t ms) { paused_ms += ms; };
    Run plain = run({image});
    const uint64_t plain_paused_ms = std::exchange(paused_ms, 0);
    for (uint8_t read_at : {wire::sub_read, wire::sub_program}) {
        SCOPED_TRACE(read_at == wire::sub_read ? "read at the first read" : "read at the first write");
        sim::reset();
        sim::attach(sim::flash_pid);
        paused_ms = 0;
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        const std::string filler = std::string(63, '#') + "\n";
        while (write(p[1], filler.data(), filler.size()) > 0) {
        }
        std::string drained;
        auto read_all = [&] {
            char buf[4096];
            for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
                drained.append(buf, static_cast<size_t>(n));
        };
        sim::model().watch = [&](const sim::Event &e) {
            if (drained.empty() && e.request == wire::SET_CUR && e.data.size() > wire::cmd_sub_offset &&
                e.data[wire::cmd_type_offset] == wire::cmd_type_flash && e.data[wire::cmd_sub_offset] == read_at)
                read_all();
        };
        Run told = run({"--progress-fd", std::to_string(p[1]), image});
        sim::model().watch = nullptr;
        size_t filled = drained.size();
        read_all();
        close(p[0]);
        close(p[1]);
        EXPECT_EQ(told.out, plain.out);
        EXPECT_EQ(told.status, 0);
        ASSERT_GT(filled, 0u);
        std::vector<std::string> got;
        std::istringstream in(drained.substr(filled));
        for (std::string line; std::getline(in, line);)
            got.push_back(line);
        const std::vector<std::string> all = update_1000 + std::vector{ok_1000};
        ASSERT_FALSE(got.empty());
        nlohmann::ordered_json first = nlohmann::ordered_json::parse(got[0]);
        ASSERT_TRUE(first.contains("lost")) << got[0];
        size_t lost = first["lost"];
        EXPECT_GT(lost, read_at == wire::sub_read ? 0u : 1u);
        first.erase("lost");
        got[0] = first.dump();
        ASSERT_EQ(lost + got.size(), all.size());
        EXPECT_EQ(got, std::vector<std::string>(all.end() - static_cast<long>(got.size()), all.end()));
        EXPECT_LE(paused_ms - plain_paused_ms, 50u) << lost << " events lost";
    }
}

// The result is the one event a front end must have: it waits for a
// reader that takes nothing for 300 ms after the device's work is done,
// where any other event would have been dropped.
TEST_F(ToolTest, TheResultWaitsForAReaderThatIsSlowToTakeIt)
{
    sim::attach(sim::flash_pid);
    std::string image = write_file("fw.bin", images::merged(wire::flash_part_offset + 1000));
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler = std::string(63, '#') + "\n";
    while (write(p[1], filler.data(), filler.size()) > 0) {
    }
    std::string drained;
    uint32_t paused_since_transfer_ms = 0;
    sim::model().watch = [&](const sim::Event &e) {
        if (e.kind == sim::Event::transfer)
            paused_since_transfer_ms = 0;
    };
    pause_hooks::on_pause = [&](uint32_t ms) {
        paused_since_transfer_ms += ms;
        if (paused_since_transfer_ms < 300 || !drained.empty())
            return;
        char buf[4096];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
            drained.append(buf, static_cast<size_t>(n));
    };
    Run told = run({"--progress-fd", std::to_string(p[1]), image});
    sim::model().watch = nullptr;
    pause_hooks::on_pause = nullptr;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        drained.append(buf, static_cast<size_t>(n));
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(told.status, 0);
    ASSERT_FALSE(drained.empty());
    std::string last = drained.substr(drained.rfind('\n', drained.size() - 2) + 1);
    nlohmann::ordered_json result = nlohmann::ordered_json::parse(last);
    result.erase("lost");
    EXPECT_EQ(result.dump(), ok_1000);
}

// Each refused in one line and exit 255, before any USB.
TEST_F(ToolTest, ProgressFdThatIsNoUseIsRefusedBeforeAnyUsb)
{
    std::string image = write_file("fw.bin", images::merged(wire::flash_part_offset + 1000));
    int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    struct Case {
        const char *name;
        std::string fd;
        std::string line;
    } cases[] = {
        {"not_open", "987", "--progress-fd 987 is not open for writing\n"},
        {"read_only", std::to_string(read_only), "--progress-fd " + std::to_string(read_only) + " is not open for writing\n"},
        {"not_a_number", "3x", std::string("Give --progress-fd a descriptor number, not 3x") + texts::usage},
        {"too_long", "1234567890", std::string("Give --progress-fd a descriptor number, not 1234567890") + texts::usage},
    };
    sim::attach(sim::flash_pid);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Run r = run({"--progress-fd", c.fd, image});
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.status, 255);
    }
    close(read_only);
    // The run's own files, by another name too: the events would be written
    // over the image, or into the record.
    std::string record = dir + "/records.jsonl";
    std::string other_name = dir + "/other-name.bin";
    ASSERT_EQ(link(image.c_str(), other_name.c_str()), 0);
    for (const auto &[path, what] : {std::pair{other_name, "image"}, std::pair{record, "record file"}}) {
        int own = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(own, 0);
        Run r = run({"--progress-fd", std::to_string(own), "--result", record, image});
        close(own);
        EXPECT_EQ(r.out, texts::progress_fd_is(own, what));
        EXPECT_EQ(r.status, 255);
    }
    std::ifstream image_in(image, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(image_in), {}),
              images::merged(wire::flash_part_offset + 1000));
    EXPECT_EQ(harness::names_in(dir), (std::vector<std::string>{"fw.bin", "other-name.bin", "records.jsonl"}));
    EXPECT_EQ(std::ifstream(record).peek(), EOF);
    // A --result FILE refused after the descriptor was taken: the events
    // end with the refusal all the same.
    std::string events_path = dir + "/events.jsonl";
    int fd = open(events_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Run refused = run({"--progress-fd", std::to_string(fd), "--result", dir, image});
    close(fd);
    std::string line = texts::result_cannot_append(dir, "Is a directory");
    EXPECT_EQ(refused.out, line);
    EXPECT_EQ(refused.status, 255);
    std::ifstream in(events_path);
    std::string event;
    std::getline(in, event);
    EXPECT_EQ(event, result("refused", 255, "null,null", "untouched", nlohmann::json(texts::bare(line)).dump(),
                            R"("unclassified")"));
    EXPECT_EQ(fake_libusb::contexts_created(), 0);
    EXPECT_EQ(run({"--all", "--progress-fd", "1", image}).out, texts::station::cannot_go_with("--all", "--progress-fd"));
}

}  // namespace
