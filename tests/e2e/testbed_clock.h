// The testbed's clock, shared with the runs that take their pauses on it: a
// small file the testbed maps, and the preload maps in each run.
#pragma once

#include <atomic>
#include <cstdint>

namespace e2e {

// Names the clock's file in a run's environment.
constexpr const char *testbed_clock_variable = "ZIMFLASH_TESTBED_CLOCK";

struct TestbedClock {
    // The pauses every run on this clock has asked for, summed: how far the
    // clock stands ahead of the wall clock.
    std::atomic<uint64_t> asked_us;
    // How far the testbed has brought the simulated world: a pause ends once
    // this has reached its end.
    std::atomic<uint64_t> reached_us;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes without a lock");

}  // namespace e2e
