// The unit tests' entry: the suite in the first process only. The code under
// test starts a station's runs as /proc/self/exe, which here is this binary:
// a run started so must never run the suite again, or one fault in the
// station would have every run start a suite of its own, and so on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"

int main(int argc, char **argv)
{
    const char *depth = getenv(harness::child_depth_variable);
    if (depth == nullptr) {
        // Every process started from here on knows that it is a child.
        setenv(harness::child_depth_variable, "0", 1);
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    if (strcmp(depth, "0") != 0) {
        fprintf(stderr, "unit_tests: a child of a child of the test suite (%s=%s): ended at once\n",
                harness::child_depth_variable, depth);
        return harness::child_refused_status;
    }
    // A run that the code under test started: the tool, in this process's
    // own empty world; a process it starts in turn ends at once.
    setenv(harness::child_depth_variable, "1", 1);
    return zimflash_main(argc, argv);
}
