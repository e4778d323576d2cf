// The station's side of each port: the states a port goes through as looks
// at the bus and the end of its run come, on the virtual clock; and the
// phase, percent and verdict read from a run's events, however they arrive.
#include <algorithm>
#include <csignal>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "ledger/pause.h"
#include "harness.h"
#include "station/child.h"
#include "station/port_states.h"
#include "station/run_report.h"
#include "station/run_verdict.h"

namespace {

using harness::PrintTo;

// One event after ms more of virtual time, and what the port does then.
struct Step {
    uint32_t after_ms;
    port_event event;
    port_state state;
    port_action action = port_action::none;
};

struct StatesCase {
    const char *name;
    bool allowed;
    uint32_t settle;
    std::vector<Step> steps;
};

class PortStates : public testing::TestWithParam<StatesCase> {};

TEST_P(PortStates, FollowTheTable)
{
    const StatesCase &c = GetParam();
    sim::reset();
    port_track t;
    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step &s = c.steps[i];
        pause_ms(s.after_ms);
        port_action a = port_step(&t, s.event, c.allowed, c.settle, sim::model().now_ms);
        EXPECT_EQ(t.state, s.state) << "step " << i << " at " << sim::model().now_ms << " ms";
        EXPECT_EQ(a, s.action) << "step " << i << " at " << sim::model().now_ms << " ms";
    }
}

using E = port_event;
using S = port_state;
using A = port_action;

INSTANTIATE_TEST_SUITE_P(
    Cases, PortStates,
    testing::Values(
        // Taken once it has stayed 500 ms; its re-enumeration and a device left
        // in place for a minute start nothing; once it has left, the next is taken.
        StatesCase{"plugged_in_settles_runs_once_and_waits_for_it_to_leave",
                   true,
                   settle_ms,
                   {{0, E::seen, S::settling},
                    {200, E::seen, S::settling},
                    {200, E::seen, S::settling},
                    {200, E::seen, S::running, A::start},
                    {200, E::not_seen, S::running},
                    {200, E::seen, S::running},
                    {3000, E::child_ended, S::done},
                    {200, E::seen, S::done},
                    {60000, E::seen, S::done},
                    {200, E::not_seen, S::left},
                    {200, E::not_seen, S::left},
                    {200, E::seen, S::settling},
                    {499, E::seen, S::settling},
                    {1, E::seen, S::running, A::start}}},
        // A device that goes before it has settled starts its settle again.
        StatesCase{"a_passing_device_is_not_taken",
                   true,
                   settle_ms,
                   {{0, E::seen, S::settling},
                    {200, E::not_seen, S::absent},
                    {200, E::seen, S::settling},
                    {400, E::seen, S::settling},
                    {200, E::seen, S::running, A::start}}},
        // The run ends while its device is off the bus: the next one seen there is new.
        StatesCase{"a_run_that_ends_with_its_device_gone",
                   true,
                   settle_ms,
                   {{0, E::seen, S::settling},
                    {600, E::seen, S::running, A::start},
                    {200, E::not_seen, S::running},
                    {200, E::child_ended, S::done},
                    {0, E::not_seen, S::left},
                    {200, E::seen, S::settling}}},
        StatesCase{"a_port_outside_the_list_is_ignored_once_per_appearance",
                   false,
                   settle_ms,
                   {{0, E::seen, S::done, A::ignore},
                    {600, E::seen, S::done},
                    {200, E::not_seen, S::left},
                    {200, E::seen, S::done, A::ignore}}},
        // Pulled out and another put in between two looks: the port is never
        // seen empty, only at a new address. The run's own device moving to a
        // new address as it re-enumerates starts nothing.
        StatesCase{"a_unit_swapped_within_one_look_is_a_new_device",
                   true,
                   settle_ms,
                   {{0, E::seen, S::settling},
                    {400, E::seen_anew, S::settling},
                    {200, E::seen, S::settling},
                    {299, E::seen, S::settling},
                    {1, E::seen, S::running, A::start},
                    {200, E::seen_anew, S::running},
                    {3000, E::child_ended, S::done},
                    {200, E::seen, S::done},
                    {200, E::seen_anew, S::settling},
                    {500, E::seen, S::running, A::start}}},
        StatesCase{"a_unit_swapped_at_a_port_outside_the_list_is_ignored_again",
                   false,
                   settle_ms,
                   {{0, E::seen, S::done, A::ignore}, {200, E::seen, S::done}, {200, E::seen_anew, S::done, A::ignore}}},
        // --all: what the first look finds is taken at once.
        StatesCase{"no_settle_takes_it_at_the_first_look",
                   true,
                   0,
                   {{0, E::seen, S::running, A::start}, {200, E::child_ended, S::done}}}),
    [](const auto &info) { return std::string(info.param.name); });

// What the station reads from a run's events, and the verdict it gives.
struct ReportCase {
    const char *name;
    std::string events;
    int status;                      // the run's exit, as a shell sees it
    std::vector<std::string> steps;  // "phase percent" at each step
    std::string verdict;
    run_outcome outcome;
};

class Report : public testing::TestWithParam<ReportCase> {};

std::vector<std::string> read_in_chunks(run_report *r, const std::string &events, size_t chunk)
{
    std::vector<std::string> steps;
    for (size_t at = 0; at < events.size();) {
        size_t n = std::min(chunk, events.size() - at);
        for (size_t used = 0; used < n;) {
            bool stepped = false;
            used += read_report(r, events.data() + at + used, n - used, &stepped);
            if (stepped)
                steps.push_back(std::string(r->phase) + " " + std::to_string(r->percent));
        }
        at += n;
    }
    return steps;
}

// Whole, and one byte at a time: a pipe may cut the events anywhere.
TEST_P(Report, GivesPhasesAndTheVerdictFromTheResult)
{
    const ReportCase &c = GetParam();
    for (size_t chunk : {c.events.size() + 1, size_t{1}, size_t{7}}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        run_report r;
        EXPECT_EQ(read_in_chunks(&r, c.events, chunk), c.steps);
        char verdict[verdict_bytes_max];
        EXPECT_EQ(run_verdict(c.status, r, 86120, verdict, sizeof verdict), c.outcome);
        EXPECT_EQ(std::string(verdict), c.verdict);
    }
}

const std::string erase_33 = R"({"event":"phase","phase":"check"})" "\n"
                             R"({"event":"phase","phase":"erase"})" "\n"
                             R"({"event":"percent","phase":"erase","percent":33})" "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    testing::Values(
        ReportCase{"whole_update_with_the_read_back_percent",
                   R"({"event":"phase","phase":"write"})" "\n"
                   R"({"event":"percent","phase":"write","percent":77})" "\n"
                   R"({"event":"phase","phase":"read_back"})" "\n"
                   R"({"event":"percent","phase":"read_back","percent":51})" "\n"
                   R"({"event":"percent","phase":"read_back","percent":100})" "\n"
                   R"({"event":"result","result":"ok","exit":0,"phase":"read_back","percent":100,)"
                   R"("device_state":"holds_image","failure":null})" "\n",
                   0,
                   {"write -1", "write 77", "read-back -1", "read-back 51", "read-back 100"},
                   "ok 86.1 s",
                   run_outcome::ok},
        ReportCase{"device_lost_mid_erase",
                   erase_33 + R"({"event":"result","result":"failed","exit":255,"phase":"erase","percent":33,)"
                              R"("device_state":"incomplete","failure":"erase failed at 33%"})" "\n",
                   255,
                   {"check -1", "erase -1", "erase 33"},
                   "FAILED in erase at 33%: device left incomplete",
                   run_outcome::failed},
        // The cleanup's erase moves the row, not the point of the failure.
        ReportCase{"write_fails_and_sector_0_cannot_be_erased",
                   R"({"event":"phase","phase":"write"})" "\n"
                   R"({"event":"percent","phase":"write","percent":19})" "\n"
                   R"({"event":"phase","phase":"erase"})" "\n"
                   R"({"event":"percent","phase":"erase","percent":100})" "\n"
                   R"({"event":"result","result":"failed","exit":255,"phase":"write","percent":19,)"
                   R"("device_state":"unknown","failure":"write failed at 19%"})" "\n",
                   255,
                   {"write -1", "write 19", "erase -1", "erase 100"},
                   "FAILED in write at 19%: device left in an unknown state",
                   run_outcome::failed},
        ReportCase{"stopped_by_a_signal",
                   erase_33 + R"({"event":"result","result":"interrupted","exit":143,"phase":"erase","percent":33,)"
                              R"("device_state":"incomplete","failure":"interrupted"})" "\n",
                   143,
                   {"check -1", "erase -1", "erase 33"},
                   "FAILED: interrupted, the flash is incomplete",
                   run_outcome::failed},
        ReportCase{"refused_in_its_one_line",
                   R"({"event":"result","result":"refused","exit":255,"phase":null,"percent":null,)"
                   R"("device_state":"untouched","failure":"Port 1-1 is busy"})" "\n",
                   255,
                   {},
                   "FAILED: Port 1-1 is busy",
                   run_outcome::failed},
        // The device updated, but the run's record is not on disk: its line.
        ReportCase{"record_lost_after_an_update",
                   R"({"event":"phase","phase":"read_back"})" "\n"
                   R"({"event":"result","result":"failed","exit":255,"phase":null,"percent":null,)"
                   R"("device_state":"holds_image","failure":"Record not written to r.jsonl: No space left on device; )"
                   R"(the device holds the image"})" "\n",
                   255,
                   {"read-back -1"},
                   "FAILED: Record not written to r.jsonl: No space left on device; the device holds the image",
                   run_outcome::failed},
        ReportCase{"failed_at_no_phase",
                   R"({"event":"result","result":"failed","exit":255,"phase":null,"percent":null,)"
                   R"("device_state":"untouched","failure":"failed"})" "\n",
                   255,
                   {},
                   "FAILED: device left untouched",
                   run_outcome::failed},
        // No result: the status alone says it, whatever the run said before.
        ReportCase{"ended_without_a_result", erase_33, 137, {"check -1", "erase -1", "erase 33"},
                   "FAILED: the run ended with status 137", run_outcome::failed},
        // Lines that are no events of the tool's move nothing; a result
        // without its newline is not whole.
        ReportCase{"what_is_no_event_changes_nothing",
                   "not json\n[1,2]\n{\"event\":\"percent\",\"phase\":\"erase\",\"percent\":\"33\"}\n"
                   "{\"event\":\"phase\",\"phase\":7}\n" +
                       std::string(event_line_bytes_max + 10, 'x') + "\n" +
                       R"({"event":"result","result":"failed","exit":255,"phase":"erase","percent":33})",
                   255,
                   {},
                   "FAILED: the run ended with status 255",
                   run_outcome::failed}),
    [](const auto &info) { return std::string(info.param.name); });

// The row's verdict from how the run ended: ok only for an exit status known
// to be 0, whatever the run told; a run lost or killed is named as such.
struct EndCase {
    const char *name;
    run_end end;
    std::string events;
    std::string verdict;
};

class EndVerdict : public testing::TestWithParam<EndCase> {};

TEST_P(EndVerdict, IsOkOnlyForAKnownStatusOfZero)
{
    const EndCase &c = GetParam();
    run_report r;
    read_in_chunks(&r, c.events, c.events.size() + 1);
    char verdict[verdict_bytes_max];
    run_outcome want = c.verdict.starts_with("ok") ? run_outcome::ok : run_outcome::failed;
    EXPECT_EQ(end_verdict(c.end, r, 86120, verdict, sizeof verdict), want);
    EXPECT_EQ(std::string(verdict), c.verdict);
}

const std::string told_ok = R"({"event":"result","result":"ok","exit":0,"phase":"read_back","percent":100,)"
                            R"("device_state":"holds_image","failure":null})" "\n";
const std::string told_interrupted =
    erase_33 + R"({"event":"result","result":"interrupted","exit":143,"phase":"erase","percent":33,)"
               R"("device_state":"incomplete","failure":"interrupted"})" "\n";
const std::string told_failed =
    erase_33 + R"({"event":"result","result":"failed","exit":255,"phase":"erase","percent":33,)"
               R"("device_state":"incomplete","failure":"erase failed at 33%"})" "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, EndVerdict,
    testing::Values(
        EndCase{"exit_0", {end_kind::exited, 0}, told_ok, "ok 86.1 s"},
        EndCase{"exit_255_with_its_result", {end_kind::exited, 255}, told_failed,
                "FAILED in erase at 33%: device left incomplete"},
        // Reaped by someone else (SIGCHLD left ignored): a success it told proves nothing.
        EndCase{"status_unknown", {end_kind::unknown, 0}, told_ok, "FAILED: the run's status is unknown"},
        EndCase{"killed_mid_erase", {end_kind::killed, SIGKILL}, erase_33, "FAILED: the run was killed by SIGKILL"},
        EndCase{"ended_at_once_by_a_second_signal", {end_kind::killed, SIGINT}, erase_33,
                "FAILED: the run was killed by SIGINT"},
        // Told to stop, it stopped at a command boundary, told its result, and ended by the signal.
        EndCase{"stopped_when_told", {end_kind::killed, SIGTERM}, told_interrupted,
                "FAILED: interrupted, the flash is incomplete"}),
    [](const auto &info) { return std::string(info.param.name); });

// A run that someone else reaped first leaves waitpid nothing to give: its
// status is unknown, never the 0 of a status that was not read.
TEST(ReapChild, AStatusNotGotIsUnknown)
{
    station_child c;
    c.pid = fork();
    if (c.pid == 0)
        _exit(0);
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(waitpid(c.pid, nullptr, 0), c.pid);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    c.out = fds[0];
    EXPECT_EQ(reap_child(&c).kind, end_kind::unknown);
    EXPECT_EQ(c.pid, -1);
}

}  // namespace
