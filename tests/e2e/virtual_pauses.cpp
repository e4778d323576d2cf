// Preloaded with the uevent sockets: a run's pauses taken on the testbed's
// clock in place of the wall clock.
//
// The tool paces the device with a 50 ms pause after every command, so a
// whole-image update spends seconds asleep; the simulated device needs no
// pacing. When ZIMFLASH_TESTBED_CLOCK names the testbed's clock file, a
// nanosleep moves that clock on by the pause and returns once the testbed
// has brought the simulated world up to the new time: the device's
// re-enumeration and anything else due by then has happened, as it would
// have after a real sleep. Without the variable, and for any other
// process, nanosleep is the C library's.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "testbed_clock.h"

namespace {

using nanosleep_fn = int (*)(const struct timespec *, struct timespec *);

// How long a pause waits for a testbed that has stopped turning (its test
// ended, or hangs) before it returns anyway: the run then goes on, on the
// wall clock, and the test's own guard judges it.
constexpr uint64_t unanswered_pause_us_max = 5000000;
constexpr long turn_wait_ns = 200000;

nanosleep_fn libc_nanosleep()
{
    static nanosleep_fn real = reinterpret_cast<nanosleep_fn>(dlsym(RTLD_NEXT, "nanosleep"));
    return real;
}

// The testbed's clock, mapped once; nullptr when this process has none.
e2e::TestbedClock *testbed_clock()
{
    static e2e::TestbedClock *clock = [] () -> e2e::TestbedClock * {
        const char *path = getenv(e2e::testbed_clock_variable);
        if (path == nullptr || *path == '\0')
            return nullptr;
        int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return nullptr;
        void *p = mmap(nullptr, sizeof(e2e::TestbedClock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<e2e::TestbedClock *>(p);
    }();
    return clock;
}

uint64_t pause_us(const struct timespec *req)
{
    return static_cast<uint64_t>(req->tv_sec) * 1000000 + static_cast<uint64_t>(req->tv_nsec) / 1000;
}

}  // namespace

extern "C" int nanosleep(const struct timespec *req, struct timespec *rem)
{
    e2e::TestbedClock *clock = testbed_clock();
    if (clock == nullptr || req == nullptr || req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= 1000000000)
        return libc_nanosleep()(req, rem);
    uint64_t until = clock->asked_us.fetch_add(pause_us(req)) + pause_us(req);
    // Short real sleeps while the testbed catches up; a signal's handler
    // runs in them as it would in the pause.
    struct timespec turn = {0, turn_wait_ns};
    for (uint64_t waited_us = 0;
         clock->reached_us.load() < until && waited_us < unanswered_pause_us_max;
         waited_us += static_cast<uint64_t>(turn_wait_ns / 1000))
        libc_nanosleep()(&turn, nullptr);
    if (rem != nullptr)
        *rem = timespec{0, 0};
    return 0;
}
