// The real zimflash on the real libusb in its two modes that only read: a
// verify through the boot download onto a fallback device, and a read-out of
// the flash into a new file.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixture.h"

namespace e2e_test {
namespace {

constexpr uint32_t read_out_bytes = 0x32000;  // flash 0x00000-0x31FFF

// The names in the folder that holds path, sorted.
std::vector<std::string> names_beside(const std::string &path)
{
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
}

// Only status signal 1, the init sequence and reads reached the device.
void expect_read_only(const sim::Device &d)
{
    for (sim::Cmd c : d.commands)
        EXPECT_TRUE(c == sim::Cmd::init_qr || c == sim::Cmd::init || c == sim::Cmd::read) << sim::cmd_name(c);
    for (const sim::Event &e : sim::model().log) {
        bool status_2 = e.kind == sim::Event::transfer && e.request_type == sim::standard_out &&
                        e.request == sim::SET_FEATURE && e.index == 0x0100;
        EXPECT_FALSE(status_2) << "status signal 2 was sent";
    }
}

// The boot program goes first; the device comes back in fallback identity and
// keeps its sector 0, which is then compared like the rest.
TEST_F(EndToEnd, VerifyFromBootIdentityMatchesAFallbackDeviceWithoutErasing)
{
    make_image(e2e::flash_part_offset + payload_bytes);
    sim::Device &dev = sim::attach(sim::boot_pid);
    dev.returns_as = sim::fallback_pid;
    seed_flash(dev, payload_bytes);
    std::vector<uint8_t> before = dev.flash;

    e2e::Run r = testbed.run({"--verify", image_path});

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(testbed.host_errors(), std::vector<std::string>{});
    EXPECT_EQ(r.out, std::string(texts::init) + texts::read_4224 + texts::verify_ok("0x0107F"));
    EXPECT_EQ(r.status, 0);
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(d.started);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + e2e::boot_program_bytes, d.boot_mem.begin()));
    EXPECT_TRUE(same_flash(d.flash, before));
    EXPECT_EQ(std::count(d.commands.begin(), d.commands.end(), sim::Cmd::read), 17);
    expect_read_only(d);
    expect_sound(d);
}

TEST_F(EndToEnd, ReadSavesTheFlashIntoANewFile)
{
    sim::Device &dev = sim::attach(sim::flash_pid);
    std::vector<uint8_t> noise = images::pattern(0x40000, 3);
    std::copy(noise.begin(), noise.end(), dev.flash.begin());
    std::vector<uint8_t> before = dev.flash;
    std::string path = testbed.temp_path("backup.bin");
    std::vector<std::string> others = names_beside(path);

    e2e::Run r = testbed.run({"--read", path}, unpaced());

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(testbed.host_errors(), std::vector<std::string>{});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with(texts::read_at(100) + "\n" + texts::read_ok(path)))
        << r.out.substr(r.out.size() > 120 ? r.out.size() - 120 : 0);
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> saved(std::istreambuf_iterator<char>(f), {});
    EXPECT_TRUE(same_flash(saved, std::vector<uint8_t>(before.begin(), before.begin() + read_out_bytes)));
    others.push_back("backup.bin");
    std::sort(others.begin(), others.end());
    EXPECT_EQ(names_beside(path), others) << "a temporary file was left";
    const sim::Device &d = sim::model().devices[0];
    EXPECT_TRUE(same_flash(d.flash, before));
    EXPECT_EQ(std::count(d.commands.begin(), d.commands.end(), sim::Cmd::read), 800);
    expect_read_only(d);
    expect_sound(d);
}

// Two signals at once as the first read goes out: the second ends the tool
// there and then, and takes the temporary file with it.
TEST_F(EndToEnd, ReadKilledByASecondSignalLeavesNoFile)
{
    sim::attach(sim::flash_pid);
    std::string path = testbed.temp_path("backup.bin");
    std::vector<std::string> others = names_beside(path);
    // Status signal 1 and the three init exchanges, then the first read's command.
    constexpr int first_read_send = 1 + 3 * 4 + 2;
    for (int sig : {SIGINT, SIGTERM})
        sim::inject({.kind = sim::FaultKind::signal_at, .value = first_read_send, .signo = sig});

    e2e::Run r = testbed.run({"--read", path});

    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.killed_by == SIGINT || r.killed_by == SIGTERM) << r.status << "\n" << r.out;
    EXPECT_EQ(names_beside(path), others) << "a file was left";
    for (const auto &f : sim::model().faults)
        EXPECT_EQ(f.fired, 1);
    expect_read_only(sim::model().devices[0]);
}

}  // namespace
}  // namespace e2e_test
