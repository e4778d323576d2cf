// Port paths as the operator writes them and as --list prints them: read,
// written back, compared and ordered.
#include <iterator>

#include "common/usb_port.h"
#include "harness.h"

namespace {

using harness::port_text;

TEST(UsbPort, ReadsAndWritesEveryDepthAndEdge)
{
    const char *good[] = {"1-1", "255-255", "3-4.2", "12-1.12", "1-11.2", "1-1.2.3.4.5.6.7",
                          "255-255.255.255.255.255.255.255", "10-10.100.200"};
    for (const char *text : good) {
        usb_port p;
        ASSERT_EQ(parse_port(text, &p), 0) << text;
        EXPECT_EQ(port_text(p), text);
    }
    usb_port unknown;
    unknown.bus = 4;
    EXPECT_EQ(port_text(unknown), "4-?");
}

// Sorted as numbers, bus first: 1-1.12 and 1-11.2 stay apart, a hub comes
// before what hangs on it, bus 2 before bus 10.
TEST(UsbPort, OrdersBusThenPortsNumerically)
{
    const char *sorted[] = {"1-1", "1-1.2", "1-1.12", "1-2", "1-11.2", "2-1", "10-1", "10-1.1.1"};
    for (size_t i = 0; i < std::size(sorted); i++) {
        for (size_t j = 0; j < std::size(sorted); j++) {
            usb_port a, b;
            ASSERT_EQ(parse_port(sorted[i], &a), 0);
            ASSERT_EQ(parse_port(sorted[j], &b), 0);
            EXPECT_EQ(port_before(a, b), i < j) << sorted[i] << " vs " << sorted[j];
            EXPECT_EQ(same_port(a, b), i == j) << sorted[i] << " vs " << sorted[j];
        }
    }
}

}  // namespace
