// The station's stop where only virtual time can place it: between two
// starts, while the next start and the next look are both to come. The
// station's runs are this binary as the tool, on a world of their own (see
// unit_main.cpp), and the first of them stops the station from inside, once
// it is under way.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fake_libusb.h"
#include "harness.h"
#include "images.h"
#include "sim_device.h"
#include "station/station_signals.h"
#include "tool_texts.h"

namespace {

// Past the station's start gap and its look interval at once: after the
// stop every reading of its clock is this much later.
constexpr uint32_t after_stop_step_ms = 1000;

class StationStop : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        sigprocmask(SIG_SETMASK, nullptr, &mask_before);
    }
    // The station blocks its stop signals in the process it runs in, which
    // here is the test binary's.
    void TearDown() override
    {
        unsetenv(harness::stopping_run_variable);
        sigprocmask(SIG_SETMASK, &mask_before, nullptr);
        ToolTest::TearDown();
    }
    sigset_t mask_before{};
};

// Two devices taken by --all: the first run starts, and stops the station
// from its first pause, while the station waits for the second's start slot.
// Until that stop the station's clock stands before the slot; from then on it
// runs, so that a station that did not take the stop as the end of its
// taking would start the second run, or look at the bus again.
TEST_F(StationStop, ABetweenTwoStartsStartsNoRunAndLooksNoMore)
{
    ASSERT_EQ(station_stop_signal(), 0) << "a station was stopped in this process before";
    sim::attach(sim::flash_pid);
    sim::attach(sim::flash_pid);
    std::string image = write_file("image.bin", images::merged(harness::usual_image_bytes));
    std::string logs = dir + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    setenv(harness::stopping_run_variable, "2", 1);
    clock_hooks::on_read = [] {
        if (station_stop_signal() != 0)
            sim::advance(after_stop_step_ms);
    };

    Run r = run({"--all", "--log-dir", logs, image});

    EXPECT_EQ(harness::names_in(logs), std::vector<std::string>{"1-1.log"}) << "the second port got a run";
    EXPECT_EQ(fake_libusb::lists_taken(), 1) << "the station looked at the bus after its stop";
    const std::string stopped = "1-1 FAILED: interrupted, the flash is untouched\n";
    EXPECT_EQ(r.out, "1-1 check\n" + stopped + "0 updated, 1 failed\n" + stopped);
    // The run took the stop passed on to it at its next command boundary.
    std::ifstream log(logs + "/1-1.log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), std::string(texts::init) + texts::update_interrupted);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(sim::model().died_of_signal, SIGINT);
}

}  // namespace
