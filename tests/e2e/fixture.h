// What the end-to-end tests share: a testbed per test, an image on it, the
// flash it should leave, and the checks every run must pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <sys/syscall.h>

#include "umockdev_testbed.h"
#include "image.h"
#include "images.h"
#include "sim_device.h"
#include "tool_texts.h"

namespace e2e_test {

// 17 program chunks, the last one half full, over two sectors: small enough
// for a few seconds of the tool's real 50 ms pauses.
constexpr uint32_t payload_bytes = 0x1080;

const std::string update_head = std::string(texts::init) + texts::erase_two + texts::write_4224 + texts::verify_step;
constexpr const char *success = texts::success;

// The tool returns -1 from main on every failure.
constexpr int failed = 255;

// The --wait of a run whose device the test holds off the bus until the
// runs beside it are where it wants them: a guard, as long as those runs may
// take on a loaded machine.
inline int held_wait_s()
{
    return 60 * e2e::machine_factor();
}

using sim::boot_pid;
using sim::fallback_pid;
using sim::flash_pid;

// A file's bytes as text; "" for a file that cannot be read.
inline std::string contents(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The process of a station's run at this port (as the tool names it), from
// /proc, or 0: the testbed's ports are this harness's alone, and a station
// gives each run its port as "--port PORT".
inline pid_t run_at_port(const std::string &port)
{
    const std::string wanted = std::string("\0--port\0", 8) + port + '\0';
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != end(it); it.increment(ec)) {
        pid_t pid = static_cast<pid_t>(atoi(it->path().filename().c_str()));
        if (pid > 0 && contents(it->path() / "cmdline").find(wanted) != std::string::npos)
            return pid;
    }
    return 0;
}

// Whether a signal waits, not yet taken, for this process.
inline bool signal_pending(pid_t pid, int sig)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
            unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
            if ((mask >> (sig - 1)) & 1)
                return true;
        }
    }
    return false;
}

// Holds runs with SIGSTOP where they pause between transfers, never in the
// middle of one: umockdev serves every device node from one thread, which a
// run stopped within its request would hold for every other run, and a
// transfer stopped halfway meets libusb's time-out when it goes on. Call
// hold(pid) at each turn until it returns true: a run stopped elsewhere is
// sent on (SIGCONT) and stopped again at a later turn. A signal sent to a
// held run waits, untaken, until let_go().
class RunHolds {
public:
    bool hold(pid_t pid)
    {
        if (held_.contains(pid))
            return true;
        if (!asked_.contains(pid)) {
            if (kill(pid, SIGSTOP) == 0)
                asked_.insert(pid);
            return false;
        }
        if (!is_stopped(pid))
            return false;
        asked_.erase(pid);
        if (in_pause(pid)) {
            held_.insert(pid);
            return true;
        }
        kill(pid, SIGCONT);
        return false;
    }
    void let_go()
    {
        for (pid_t pid : held_)
            kill(pid, SIGCONT);
        held_.clear();
    }

private:
    // SIGSTOP has taken effect, not only been sent: the state in
    // /proc/PID/stat, after the name in parentheses.
    static bool is_stopped(pid_t pid)
    {
        std::string stat = contents("/proc/" + std::to_string(pid) + "/stat");
        size_t name_end = stat.rfind(')');
        return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'T';
    }
    // Its main thread stopped in the tool's pause: the sleep it was in.
    static bool in_pause(pid_t pid)
    {
        long call = atol(contents("/proc/" + std::to_string(pid) + "/syscall").c_str());
        return call == SYS_clock_nanosleep || call == SYS_nanosleep;
    }

    std::set<pid_t> asked_, held_;
};

// A model device in this identity at a bus and port chain of its own choosing.
struct Placed {
    uint16_t pid;
    uint8_t bus;
    std::vector<uint8_t> ports;
};

inline sim::Device &place(const Placed &p)
{
    sim::Device &d = sim::attach(p.pid);
    d.bus = p.bus;
    d.ports = p.ports;
    return d;
}

// Flash compared by first differing address: a 1 MiB dump helps nobody.
inline testing::AssertionResult same_flash(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
    auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g == got.end() && w == want.end())
        return testing::AssertionSuccess();
    if (g == got.end() || w == want.end())
        return testing::AssertionFailure() << "sizes differ: " << got.size() << " vs " << want.size();
    char at[80];
    snprintf(at, sizeof at, "flash differs first at 0x%06zX: 0x%02X, expected 0x%02X", size_t(g - got.begin()), *g,
             *w);
    return testing::AssertionFailure() << at;
}

// The image's SHA-256 as coreutils' sha256sum gives it.
inline std::string sha256sum(const std::string &path)
{
    FILE *p = popen(("sha256sum " + path).c_str(), "r");
    char digest[65] = "";
    if (p == nullptr || fscanf(p, "%64s", digest) != 1)
        ADD_FAILURE() << "sha256sum " << path;
    if (p != nullptr)
        pclose(p);
    return digest;
}

// A run whose 50 ms pauses after each command are not what the test looks
// at: they are taken on the testbed's clock, in a few ms each.
inline e2e::RunOptions unpaced()
{
    e2e::RunOptions opt;
    opt.virtual_pauses = true;
    return opt;
}

class EndToEnd : public testing::Test {
protected:
    e2e::Testbed testbed;
    std::vector<uint8_t> image;
    std::string image_path;

    void use_image(std::vector<uint8_t> bytes)
    {
        image = std::move(bytes);
        image_path = testbed.write_file("image.bin", image);
    }

    // Any size, made by the testbed itself: the trailer is all it checks.
    void make_image(uint32_t bytes) { use_image(images::merged(bytes, 0xC0FFEE)); }

    // A boot program and a whole bootloader, then rest_bytes, laid out by
    // zimflash-mkimage's builder.
    void build_image(uint32_t rest_bytes)
    {
        use_image(e2e::build_image(e2e::boot_program_bytes, e2e::app_flash_addr, rest_bytes, 0xB111D));
    }

    // The first bytes of the image's flash part are in flash before the run.
    void seed_flash(sim::Device &d, uint32_t bytes)
    {
        std::copy_n(image.begin() + e2e::flash_part_offset, bytes, d.flash.begin());
    }

    // Flash 0x0000 to 0x6FFF hold the image's bootloader before the run.
    void seed_bootloader(sim::Device &d)
    {
        auto part = images::bootloader(image);
        std::copy(part.begin(), part.end(), d.flash.begin());
    }

    // flash once the image from file offset `from` on is at its flash address.
    std::vector<uint8_t> flashed(std::vector<uint8_t> flash, uint32_t from)
    {
        std::copy(image.begin() + from, image.end(), flash.begin() + (from - e2e::flash_part_offset));
        return flash;
    }

    e2e::Run run(const e2e::RunOptions &opt = {})
    {
        e2e::Run r = testbed.run({image_path}, opt);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(testbed.host_errors(), std::vector<std::string>{});
        return r;
    }

    // A --watch given args, whose files replace() changes once the station
    // has checked them and listens for devices; model device 0 comes onto
    // the bus only then. Stopped by SIGTERM on its first run's verdict,
    // whichever it is.
    e2e::Run watch_replacing(const std::vector<std::string> &args, const std::function<void()> &replace)
    {
        sim::model().devices.at(0).appears_at_ms = e2e::held_off_ms;
        e2e::RunOptions opt;
        opt.limit = std::chrono::seconds(30);
        std::string out;
        opt.on_out = [&out](std::string_view s) { out.append(s); };
        bool replaced = false, stopped = false;
        opt.on_turn = [&] {
            if (!replaced && testbed.listening(testbed.run_pid())) {
                replace();
                testbed.bring_on(0);
                replaced = true;
            }
            if (!stopped && (out.find("FAILED") != std::string::npos || out.find(" ok ") != std::string::npos)) {
                testbed.signal_run(SIGTERM);
                stopped = true;
            }
        };
        return testbed.run(args, opt);
    }

    // For runs side by side at the port of model device 0, which stays off
    // the bus after its boot download (reenumerate_ms = held_off_ms) until
    // `refused` has come `times` times in their output: the first run holds
    // the port until then, whatever the later ones take to start. The output
    // is kept in said; an on_out put in place of this one appends to it too.
    e2e::RunOptions back_once_refused(std::string &said, const std::string &refused, size_t times = 1)
    {
        e2e::RunOptions opt;
        opt.on_out = [&said](std::string_view s) { said.append(s); };
        opt.on_turn = [this, &said, refused, times, back = false]() mutable {
            size_t seen = 0;
            for (size_t at = said.find(refused); at != std::string::npos; at = said.find(refused, at + 1))
                seen++;
            if (!back && seen >= times) {
                testbed.bring_on(0);
                back = true;
            }
        };
        return opt;
    }

    // An on_turn that stops the station with sig while each of its runs at
    // the model ports writes: a run is held (RunHolds) once out shows it
    // writing, sig goes to the station once all are held, and they go on once
    // it waits at each; *let_go is set then. However far apart a loaded
    // machine has the runs, the signal finds every one mid-write.
    std::function<void()> stop_mid_write(const std::string &out, const std::vector<std::string> &ports, int sig,
                                         bool *let_go)
    {
        *let_go = false;
        return [this, &out, ports, sig, let_go, runs = std::map<std::string, pid_t>(), holds = RunHolds(),
                sent = false]() mutable {
            std::string said = testbed.model_ports(out);
            size_t held = 0;
            for (const std::string &p : ports) {
                if (runs[p] == 0 && said.find(p + " write 13%") != std::string::npos)
                    runs[p] = run_at_port(testbed.port(p));
                held += !sent && runs[p] > 0 && holds.hold(runs[p]) ? 1 : 0;
            }
            if (!sent && held == ports.size()) {
                testbed.signal_run(sig);
                sent = true;
            }
            if (sent && !*let_go &&
                std::all_of(runs.begin(), runs.end(), [sig](const auto &r) { return signal_pending(r.second, sig); })) {
                holds.let_go();
                *let_go = true;
            }
        };
    }

    // A watch's one run refused by the pin to the digest pinned, before any
    // USB: the pin's line is the summary's verdict, no device was opened and
    // no transfer made.
    void expect_refused_by_pin(const e2e::Run &r, const std::string &pinned)
    {
        std::string refused = texts::sha256_differs(image_path, sha256sum(image_path), pinned);
        EXPECT_TRUE(r.out.ends_with("0 updated, 1 failed\n" + testbed.port("1-1") + " FAILED: " + refused)) << r.out;
        EXPECT_EQ(testbed.opens(0), 0);
        EXPECT_EQ(sim::model().log.size(), 0u);
    }

    static void expect_sound(const sim::Device &d)
    {
        EXPECT_EQ(d.protocol_errors, std::vector<std::string>{});
        // Programming over bytes that were not erased would leave them wrong on a real part.
        EXPECT_EQ(d.program_conflicts, 0u);
    }
};

// Test cases print as their name.
template <class Case>
    requires requires(const Case &c) { c.name; }
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

inline auto case_name = [](const auto &info) { return std::string(info.param.name); };

}  // namespace e2e_test
