// Test fixtures and helpers over the simulated device.
#include "harness.h"

#include <cstdio>

#include "device/usb_connection.h"

namespace harness {

std::string captured(const std::function<void()> &fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

namespace {

std::string token(const sim::Event &e)
{
    if (e.kind == sim::Event::pause)
        return "~" + std::to_string(e.pause_ms);
    std::string t;
    if (e.request_type == 0x00 && e.request == 0x03)
        t = "feat";
    else if (e.request_type == 0x40)
        t = "boot";
    else if (e.request == 0x85)
        t = "len";
    else if (e.request == 0x01)
        t = "cmd";
    else if (e.request == 0x81)
        t = "poll";
    else
        t = "?";
    if (e.result < 0)
        return t + "!";
    if (t == "poll" && e.result >= 1)
        t += e.data[0] == 0x56 ? ":V" : e.data[0] == 0x55 ? ":U" : ":?";
    return t;
}

}  // namespace

std::string trace()
{
    std::string out;
    for (const auto &e : sim::model().log)
        out += (out.empty() ? "" : " ") + token(e);
    return out;
}

std::vector<sim::Event> transfers()
{
    std::vector<sim::Event> out;
    for (const auto &e : sim::model().log) {
        if (e.kind == sim::Event::transfer)
            out.push_back(e);
    }
    return out;
}

std::vector<uint32_t> pauses()
{
    std::vector<uint32_t> out;
    for (const auto &e : sim::model().log) {
        if (e.kind == sim::Event::pause)
            out.push_back(e.pause_ms);
    }
    return out;
}

uint64_t paused_ms()
{
    uint64_t sum = 0;
    for (uint32_t ms : pauses())
        sum += ms;
    return sum;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        out += b;
    }
    return out;
}

std::string hex(const std::vector<uint8_t> &v)
{
    return hex(v.data(), v.size());
}

std::vector<std::string> command_headers()
{
    std::vector<std::string> out;
    for (const auto &e : transfers()) {
        if (e.request == 0x01 && e.request_type == 0x20 && e.result >= 0)
            out.push_back(hex(e.data.data(), 16));
    }
    return out;
}

}  // namespace harness

void SimTest::SetUp()
{
    sim::reset();
    fake_libusb::reset();
}

void SimTest::TearDown()
{
    EXPECT_EQ(sim::model().misuse, std::vector<std::string>{});
    EXPECT_EQ(fake_libusb::live_contexts(), 0) << "a libusb context was not ended";
    EXPECT_EQ(fake_libusb::open_handles(), 0) << "a device handle was not closed";
    EXPECT_EQ(flash_usb_devh, nullptr);
    for (const auto &d : sim::model().devices)
        EXPECT_EQ(d.protocol_errors, std::vector<std::string>{});
}

void LinkTest::SetUp()
{
    SimTest::SetUp();
    sim::attach(sim::flash_pid);
    ASSERT_EQ(flash_open(sim::vendor_id, sim::flash_pid), 0);
}

void LinkTest::TearDown()
{
    flash_close();
    SimTest::TearDown();
}
