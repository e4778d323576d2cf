// What every unit test stands on: a fresh simulated device and fake libusb per
// test, captured standard output, and the traffic as a readable trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim_device.h"

namespace fake_libusb {
void reset();
int live_contexts();
int open_handles();
}  // namespace fake_libusb

int zimflash_main(int argc, char **argv);

namespace harness {

// Runs fn with standard output captured; returns what it printed.
std::string captured(const std::function<void()> &fn);

// The traffic in short: "len", "cmd", "poll" for the exchange's three
// transfers (":V", ":U" or ":?" on a poll that returned a status; "!" on any
// transfer that failed), "feat" for SET_FEATURE, "boot" for a vendor write,
// and "~50" for a 50 ms pause.
std::string trace();
std::vector<sim::Event> transfers();
std::vector<uint32_t> pauses();
uint64_t paused_ms();

std::string hex(const uint8_t *p, size_t n);
std::string hex(const std::vector<uint8_t> &v);

// The first 16 bytes of every command packet sent and taken, in order.
std::vector<std::string> command_headers();

// Test cases print as their name; bring in with `using harness::PrintTo;`.
template <class Case>
    requires requires(const Case &c) { c.name; }
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

}  // namespace harness

// A fresh model and library for every test; at the end the library must have
// been used soundly and every context the tool created ended.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A test with a device in flash identity attached and the connection open,
// closed again before the end-of-test checks.
class LinkTest : public SimTest {
protected:
    void SetUp() override;
    void TearDown() override;
    sim::Device &dev() { return sim::model().devices[0]; }
};
