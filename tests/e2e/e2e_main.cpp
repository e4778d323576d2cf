// The entry point of the end-to-end test programs: under the umockdev preload
// first, then GoogleTest.
#include <gtest/gtest.h>

#include "umockdev_testbed.h"

int main(int argc, char **argv)
{
    e2e::enter_mock_environment(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
