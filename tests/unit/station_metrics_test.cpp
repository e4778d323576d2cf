// The station's numbers for a fleet: the exposition text of a station's
// states, exactly; how a run's end is counted; and the file replaced whole,
// nothing planted beside it followed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/new_file.h"
#include "ledger/pause.h"
#include "station/metrics.h"
#include "station/metrics_text.h"
#include "harness.h"
#include "tool_texts.h"

namespace {

const std::string sha(64, 'a');

// Every family but the ports', as a fresh station writes it.
std::string head(const char *up, const std::vector<std::string> &runs, const char *last_success,
                 const std::vector<std::string> &buckets, const char *sum, const char *count)
{
    std::string t = std::string("# HELP zimflash_station_up 1 while the station runs; 0 once it has ended.\n") +
                    "# TYPE zimflash_station_up gauge\n" + "zimflash_station_up " + up + "\n" +
                    "# HELP zimflash_build_info The tool's version and the SHA-256 of the image it writes.\n" +
                    "# TYPE zimflash_build_info gauge\n" + "zimflash_build_info{version=\"1.2.3\",image_sha256=\"" +
                    sha + "\"} 1\n" +
                    "# HELP zimflash_runs_total Runs ended, by result: ok; refused before any flash command; "
                    "failed after one; interrupted by SIGINT, SIGTERM or SIGHUP.\n" +
                    "# TYPE zimflash_runs_total counter\n";
    const char *results[] = {"ok", "failed", "refused", "interrupted"};
    for (size_t i = 0; i < 4; i++)
        t += std::string("zimflash_runs_total{result=\"") + results[i] + "\"} " + runs[i] + "\n";
    t += "# HELP zimflash_last_success_timestamp_seconds When the last run that updated a device ended, in seconds "
         "since the epoch; 0 before the first.\n"
         "# TYPE zimflash_last_success_timestamp_seconds gauge\n"
         "zimflash_last_success_timestamp_seconds " +
         std::string(last_success) + "\n" +
         "# HELP zimflash_run_duration_seconds How long each run took, from its start to its end, whatever its "
         "result.\n"
         "# TYPE zimflash_run_duration_seconds histogram\n";
    const char *bounds[] = {"1", "2", "5", "10", "20", "30", "45", "60", "75", "90", "105", "120", "+Inf"};
    for (size_t i = 0; i < 13; i++)
        t += std::string("zimflash_run_duration_seconds_bucket{le=\"") + bounds[i] + "\"} " + buckets[i] + "\n";
    t += std::string("zimflash_run_duration_seconds_sum ") + sum + "\n" + "zimflash_run_duration_seconds_count " +
         count + "\n" +
         "# HELP zimflash_port_state Each port the station has seen: 1 for the state it is in, 0 for the others.\n"
         "# TYPE zimflash_port_state gauge\n";
    return t;
}

// The six samples of one port, the one in `state` at 1.
std::string port_lines(const std::string &port, const std::string &label, const std::string &state)
{
    std::string t;
    for (const char *s : {"absent", "settling", "running", "ok", "failed", "ignored"})
        t += "zimflash_port_state{port=\"" + port + "\",label=\"" + label + "\",state=\"" + s + "\"} " +
             (state == s ? "1" : "0") + "\n";
    return t;
}

const std::vector<std::string> zeros(13, "0");

// Past the 128 ports a --ports list names: a station holds every device a
// host attaches, and each is a port of its own in the numbers.
constexpr size_t many_ports = station_ports_max + 72;

std::string many_port_name(size_t i)
{
    return std::to_string(1 + i / 127) + "-" + std::to_string(1 + i % 127);
}

std::string many_port_lines()
{
    std::string t;
    for (size_t i = 0; i < many_ports; i++)
        t += port_lines(many_port_name(i), "", i == many_ports - 1 ? "ok" : "running");
    return t;
}

struct TextCase {
    const char *name;
    std::function<void(station_metrics *)> act;
    std::string text;
};

class Exposition : public testing::TestWithParam<TextCase> {};

TEST_P(Exposition, IsExactlyTheStationsState)
{
    station_metrics m;
    m.path = "unused";
    m.version = "1.2.3";
    m.image_sha256 = sha.c_str();
    GetParam().act(&m);
    EXPECT_EQ(metrics_text(m), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    States, Exposition,
    testing::Values(
        TextCase{"fresh_station", [](station_metrics *) {},
                 head("1", {"0", "0", "0", "0"}, "0", zeros, "0.000", "0")},
        // A port's run moves it from settling to running to its verdict,
        // which stays while the device does; it goes back to absent when
        // the device leaves. The histogram's buckets are cumulative, a bound
        // itself inside its bucket.
        TextCase{"an_ok_and_a_failed_run",
                 [](station_metrics *m) {
                     metrics_port_seen(m, "1-1", "slot-1", port_state::settling, true);
                     metrics_port_seen(m, "1-2", "", port_state::running, true);
                     metrics_port_seen(m, "1-1", "slot-1", port_state::running, true);
                     metrics_run_ended(m, "1-1", run_result::ok, 5000, 1766700000123);
                     metrics_port_seen(m, "1-1", "slot-1", port_state::done, true);
                     metrics_run_ended(m, "1-2", run_result::failed, 86100, 1766700099000);
                     metrics_port_seen(m, "1-2", "", port_state::done, true);
                 },
                 head("1", {"1", "1", "0", "0"}, "1766700000.123",
                      {"0", "0", "1", "1", "1", "1", "1", "1", "1", "2", "2", "2", "2"}, "91.100", "2") +
                     port_lines("1-1", "slot-1", "ok") + port_lines("1-2", "", "failed")},
        TextCase{"device_left_and_an_ignored_port",
                 [](station_metrics *m) {
                     metrics_port_seen(m, "1-1", "", port_state::running, true);
                     metrics_run_ended(m, "1-1", run_result::refused, 1000, 1);
                     metrics_port_seen(m, "1-1", "", port_state::done, true);
                     metrics_port_seen(m, "1-1", "", port_state::left, true);
                     metrics_port_seen(m, "2-1", "", port_state::done, false);
                     metrics_port_seen(m, "1-3", "", port_state::running, true);
                     metrics_run_ended(m, "1-3", run_result::interrupted, 121000, 2);
                     m->up = false;
                 },
                 head("0", {"0", "0", "1", "1"}, "0",
                      {"1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "2"}, "122.000", "2") +
                     port_lines("1-1", "", "absent") + port_lines("2-1", "", "ignored") +
                     port_lines("1-3", "", "failed")},
        TextCase{"more_ports_than_a_list_names",
                 [](station_metrics *m) {
                     for (size_t i = 0; i < many_ports; i++)
                         metrics_port_seen(m, many_port_name(i).c_str(), "", port_state::running, true);
                     metrics_run_ended(m, many_port_name(many_ports - 1).c_str(), run_result::ok, 500, 7000);
                 },
                 head("1", {"1", "0", "0", "0"}, "7.000",
                      {"1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1"}, "0.500", "1") +
                     many_port_lines()},
        // Backslash, double quote and line feed escaped; a byte that is not
        // UTF-8 as U+FFFD, UTF-8 itself kept.
        TextCase{"label_values_escaped",
                 [](station_metrics *m) {
                     metrics_port_seen(m, "1-1", "a\\b\"c\nd\xFF" "e\xC3\xA9" "f\xE2\x82", port_state::absent, true);
                 },
                 head("1", {"0", "0", "0", "0"}, "0", zeros, "0.000", "0") +
                     port_lines("1-1", "a\\\\b\\\"c\\nd\xEF\xBF\xBD" "e\xC3\xA9" "f\xEF\xBF\xBD\xEF\xBF\xBD",
                                "absent")}),
    [](const auto &info) { return std::string(info.param.name); });

// Without --metrics nothing is kept: a station pays nothing for the numbers.
TEST(Counting, WithoutAFileNothingIsCounted)
{
    station_metrics m;
    metrics_port_seen(&m, "1-1", "", port_state::running, true);
    metrics_run_ended(&m, "1-1", run_result::ok, 1000, 1);
    EXPECT_EQ(m.ports.size(), 0u);
    EXPECT_EQ(m.runs[0], 0u);
}

struct OutcomeCase {
    const char *name;
    int status;
    bool told;  // the run told its result in its events
    run_result result;
    run_result counted;
};

// The run's own result, the record's word, whenever it told one; its exit
// status only where it could not.
TEST(Outcome, IsTheRunsOwnResultElseItsStatus)
{
    const OutcomeCase cases[] = {
        {"updated", 0, true, run_result::ok, run_result::ok},
        {"refused before any flash command", 255, true, run_result::refused, run_result::refused},
        {"failed after one", 255, true, run_result::failed, run_result::failed},
        {"stopped by its own rules", 128 + SIGTERM, true, run_result::interrupted, run_result::interrupted},
        // A second signal ends a run at once, before it tells anything.
        {"ended by a second SIGINT", 128 + SIGINT, false, run_result::failed, run_result::interrupted},
        {"ended by a second SIGHUP", 128 + SIGHUP, false, run_result::failed, run_result::interrupted},
        {"killed", 128 + SIGKILL, false, run_result::failed, run_result::failed},
        {"crashed after telling ok", 128 + SIGSEGV, true, run_result::ok, run_result::failed},
        {"exit 0 whatever it told", 0, true, run_result::failed, run_result::ok},
        {"its exec failed", 127, false, run_result::failed, run_result::failed},
    };
    for (const OutcomeCase &c : cases) {
        SCOPED_TRACE(c.name);
        run_report r;
        r.ended = c.told;
        r.result = c.result;
        EXPECT_EQ(counted_result(c.status, r), c.counted);
    }
}

class ReplaceFile : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/zimflash-metrics-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0); }

    static std::string contents(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    static int replace(const char *path, const char *bytes, size_t n)
    {
        new_file f;
        return replace_file(&f, path, bytes, n, 0644);
    }
    std::vector<std::string> names() { return harness::names_in(dir); }
};

// A link planted at FILE is replaced, never followed: its target keeps its bytes.
TEST_F(ReplaceFile, ReplacesALinkAtTheNameAndLeavesItsTarget)
{
    std::ofstream(dir + "/target") << "precious";
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/x.prom").c_str()), 0);
    ASSERT_EQ(replace((dir + "/x.prom").c_str(), "new\n", 4), 0);
    struct stat st;
    ASSERT_EQ(lstat((dir + "/x.prom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(contents(dir + "/x.prom"), "new\n");
    EXPECT_EQ(contents(dir + "/target"), "precious");
    EXPECT_EQ(names(), (std::vector<std::string>{"target", "x.prom"}));
}

// What someone planted at the temporary name the tool used to take is left
// alone, never opened: a FIFO there would block, a link would be followed.
TEST_F(ReplaceFile, TakesNothingPlantedAtTheTemporaryName)
{
    std::ofstream(dir + "/target") << "precious";
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/.x.prom.tmp").c_str()), 0);
    ASSERT_EQ(replace((dir + "/x.prom").c_str(), "one\n", 4), 0);
    ASSERT_EQ(mkfifo((dir + "/.x.prom.tmp2").c_str(), 0600), 0);
    ASSERT_EQ(replace((dir + "/x.prom").c_str(), "two\n", 4), 0);
    EXPECT_EQ(contents(dir + "/x.prom"), "two\n");
    EXPECT_EQ(contents(dir + "/target"), "precious");
    EXPECT_EQ(names(), (std::vector<std::string>{".x.prom.tmp", ".x.prom.tmp2", "target", "x.prom"}));
}

// A FILE that cannot be replaced (a directory there) fails with its reason
// and leaves no temporary file behind.
TEST_F(ReplaceFile, FailsWithItsReasonAndLeavesNoTemporaryFile)
{
    ASSERT_EQ(mkdir((dir + "/x.prom").c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(replace((dir + "/x.prom").c_str(), "new\n", 4), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(names(), std::vector<std::string>{"x.prom"});
    EXPECT_EQ(replace((dir + "/missing/x.prom").c_str(), "new\n", 4), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The file follows the station at most once a second while things change,
// every 15 s otherwise, and at the end with the station down; a FILE that
// cannot be written is refused at the start in one line.
TEST_F(ReplaceFile, IsWrittenAtMostOnceASecondAndOnAHeartbeat)
{
    std::string file = dir + "/x.prom";
    station_metrics m;
    ASSERT_EQ(metrics_begin(&m, file.c_str(), "1.2.3", sha.c_str()), 0);
    uint64_t t0 = now_ms();
    EXPECT_EQ(contents(file), metrics_text(m));
    std::ofstream(file) << "marker";
    metrics_port_seen(&m, "1-1", "", port_state::running, true);
    metrics_tick(&m, t0 + 999);
    EXPECT_EQ(contents(file), "marker");
    metrics_tick(&m, t0 + 1000);
    EXPECT_EQ(contents(file), metrics_text(m));
    std::ofstream(file) << "marker";
    metrics_tick(&m, t0 + 15999);
    EXPECT_EQ(contents(file), "marker");
    metrics_tick(&m, t0 + 16000);
    EXPECT_EQ(contents(file), metrics_text(m));
    metrics_end(&m);
    EXPECT_FALSE(m.up);
    EXPECT_EQ(contents(file), metrics_text(m));
    EXPECT_EQ(names(), std::vector<std::string>{"x.prom"});
}

// node_exporter reads the file as a user of its own: under a station's
// umask 077 the file is still 0644, and a name taken beside it is refused
// by that name, once however many writes it refuses.
TEST_F(ReplaceFile, IsForAllToReadAndARefusalNamesThePathRefused)
{
    std::string file = dir + "/x.prom";
    mode_t old_mask = umask(077);
    station_metrics m;
    ASSERT_EQ(metrics_begin(&m, file.c_str(), "1.2.3", sha.c_str()), 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    file_hooks::after_getrandom = [](void *buf, size_t n) { memset(buf, 0, n); };
    ASSERT_EQ(mkfifo((dir + "/.x.prom.AAAAAA").c_str(), 0600), 0);
    std::string said = harness::captured([&] {
        metrics_port_seen(&m, "1-1", "", port_state::running, true);
        metrics_tick(&m, now_ms() + 1000);
        metrics_port_seen(&m, "1-1", "", port_state::settling, true);
        metrics_tick(&m, now_ms() + 2000);
    });
    file_hooks::after_getrandom = nullptr;
    EXPECT_EQ(said, texts::station::cannot_write_metrics(dir + "/.x.prom.AAAAAA", strerror(EEXIST)));
}

}  // namespace

// A station given --pubkey names the key that signed its image beside the
// image's digest; one without names none, not an empty one.
TEST(BuildInfo, NamesTheSigningKeyOnlyWhenThereIsOne)
{
    station_metrics m;
    m.version = "1.2.3";
    m.image_sha256 = sha.c_str();
    const std::string unsigned_info = "zimflash_build_info{version=\"1.2.3\",image_sha256=\"" + sha + "\"} 1\n";
    EXPECT_NE(metrics_text(m).find(unsigned_info), std::string::npos);
    m.signature_key_id = "06D04E2BBEDF9F1E";
    EXPECT_NE(metrics_text(m).find("zimflash_build_info{version=\"1.2.3\",image_sha256=\"" + sha +
                                   "\",signature_key_id=\"06D04E2BBEDF9F1E\"} 1\n"),
              std::string::npos);
}
