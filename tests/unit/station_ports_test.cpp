// The station's side of each port: the states a port goes through as looks
// at the bus and the end of its run come, on the virtual clock; and the
// phase, percent and verdict read from a run's output, however it arrives.
#include <string>
#include <vector>

#include "device/pause.h"
#include "harness.h"
#include "station/child_output.h"
#include "station/port_states.h"
#include "tool_texts.h"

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
        // --all: what the first look finds is taken at once.
        StatesCase{"no_settle_takes_it_at_the_first_look",
                   true,
                   0,
                   {{0, E::seen, S::running, A::start}, {200, E::child_ended, S::done}}}),
    [](const auto &info) { return std::string(info.param.name); });

// What the station reads from a run's output.
struct OutputCase {
    const char *name;
    std::string out;
    std::vector<std::string> steps;  // "phase percent" at each step
    std::string line;                // the last line that is not progress
};

class Output : public testing::TestWithParam<OutputCase> {};

std::vector<std::string> read_in_chunks(child_output *o, const std::string &out, size_t chunk)
{
    std::vector<std::string> steps;
    for (size_t at = 0; at < out.size();) {
        size_t n = std::min(chunk, out.size() - at);
        for (size_t used = 0; used < n;) {
            bool stepped = false;
            used += read_output(o, out.data() + at + used, n - used, &stepped);
            if (stepped)
                steps.push_back(std::string(o->phase) + " " + std::to_string(o->percent));
        }
        at += n;
    }
    end_output(o);
    return steps;
}

// Whole, and one byte at a time: a pipe may cut the output anywhere.
TEST_P(Output, GivesPhasesAndTheVerdictLine)
{
    const OutputCase &c = GetParam();
    for (size_t chunk : {c.out.size() + 1, size_t{1}, size_t{7}}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        child_output o;
        EXPECT_EQ(read_in_chunks(&o, c.out, chunk), c.steps);
        EXPECT_EQ(std::string(o.line), c.line);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Output,
    testing::Values(
        OutputCase{"whole_update",
                   texts::update_1000,
                   {"check -1", "erase 100", "write 1", "write 26", "write 52", "write 77", "read-back -1"},
                   texts::bare(texts::success)},
        // The error follows the progress step on its line.
        OutputCase{"write_fails_then_sector_0_is_erased",
                   std::string(texts::init) + texts::erase_one + texts::first_steps(texts::write_1000, 2) +
                       texts::write_err + texts::erase_one + texts::sector_0_not_erased,
                   {"check -1", "erase 100", "write 1", "write 26", "erase 100"},
                   texts::bare(texts::sector_0_not_erased)},
        OutputCase{"waits_then_cannot_open",
                   texts::waiting_at(5, "1-4.2") + texts::replug,
                   {"wait -1"},
                   texts::bare(texts::replug)},
        OutputCase{"stopped_by_a_signal",
                   std::string(texts::init) + texts::erase_one + texts::first_steps(texts::write_1000, 1) + "\n" +
                       texts::update_interrupted,
                   {"check -1", "erase 100", "write 1"},
                   texts::bare(texts::update_interrupted)},
        OutputCase{"a_last_line_without_its_newline", "Port 1-1 is busy", {}, "Port 1-1 is busy"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
