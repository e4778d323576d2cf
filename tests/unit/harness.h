// What every unit test stands on: a fresh simulated device and fake libusb per
// test, captured standard output, and the traffic as a readable trace.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <ostream>
#include <string>
#include <vector>

#include "common/usb_port.h"
#include "fake_libusb.h"
#include "images.h"
#include "sim_device.h"

// Called at every pause of the tool, while set, before the virtual clock
// moves on: lets a test look at the world while the tool waits.
namespace pause_hooks {
extern std::function<void(uint32_t ms)> on_pause;
}

// Called at every reading of the clock, while set, before it is read: lets a
// test move time on for code that reads the clock and never pauses (the
// station, which waits in ppoll).
namespace clock_hooks {
extern std::function<void()> on_read;
}

// Set in a run that the code under test started as a process of its own: the
// tool's end by a signal exits with the status a shell sees for it (128 + N),
// where the test process only records it.
namespace die_hooks {
extern bool exits;
}

// Called after every read(2) the process makes, while set, with what the read
// returned; what it returns is what the reader gets. Lets a test change a file
// at a chosen moment of the tool's reading, or fail a read.
namespace file_hooks {
extern std::function<ssize_t(int fd, ssize_t result)> after_read;
// The same after every write(2) and fsync(2).
extern std::function<ssize_t(int fd, ssize_t result)> after_write;
extern std::function<int(int fd, int result)> after_fsync;
// Called before every flock(2), while set: a test acts between the tool's
// opening of a lock file and its lock.
extern std::function<void(int fd)> before_flock;
// Called after every getrandom(2) that filled its buffer, while set: a test
// makes the random bytes its own, and so the names that come of them.
extern std::function<void(void *buf, size_t n)> after_getrandom;
}

// While set, the directory the tool takes for its locks, in place of the
// process's own: lets a test put a lock directory in a given state.
namespace lock_dir_hooks {
extern std::string dir;
}

// While set, the directory the tool reads the USB devices' attributes from,
// in place of one that is never there: lets a test give a device a serial
// number, as DIR/PORT/serial.
namespace sysfs_dir_hooks {
extern std::string dir;
}

int zimflash_main(int argc, char **argv);

namespace harness {

// Set by the suite for every process it starts, and raised by each child:
// the unit test binary run as a child ("0") is the tool and never the suite;
// run deeper it ends at once with child_refused_status.
constexpr const char *child_depth_variable = "ZIMFLASH_TEST_CHILD_DEPTH";
constexpr int child_refused_status = 125;
// Set by a test, for the runs of the station it starts, to a number of
// devices N: each run is the tool on a world of its own with N devices in
// flash identity (at ports 1-1 to 1-N, as the test's own world has them);
// at its first pause it stops the station with SIGINT, as a Ctrl-C at the
// station's terminal would, and holds there until the station passes the
// stop on to it.
constexpr const char *stopping_run_variable = "ZIMFLASH_TEST_RUN_STOPS_STATION";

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
// A port as the tool writes it: "1-4.2".
std::string port_text(const usb_port &p);
std::string hex(const std::vector<uint8_t> &v);

// The first 16 bytes of every command packet sent and taken, in order.
std::vector<std::string> command_headers();

// Every command the device took and every status signal, in order:
// "feat 0000", "init_qr", "init 00", "init 1C", "read 00007000+256",
// "erase 00007000", "program 00007000+232", "chip_erase".
std::vector<std::string> sequence();

// As sequence(), but every command the tool tried to send, taken or not, once
// per exchange however often its send was retried.
std::vector<std::string> attempts();

// Expected command lists, in sequence()'s and attempts()' words.
std::string hex8(uint32_t v);  // 0x7000 as "00007000"
using Seq = std::vector<std::string>;
Seq operator+(Seq a, const Seq &b);
// Reads of len bytes from addr, asking for 256 at a time and going on from
// the first byte an answer of at most answer bytes did not bring.
Seq reads(uint32_t addr, uint32_t len, uint32_t answer = 256);
Seq programs(uint32_t addr, uint32_t len);  // in chunks of at most 256
// The program commands of a payload of len bytes from addr in the order they
// go out: the whole flash image (from address 0), if longer than one sector,
// has its sector 0 programmed last.
Seq payload_programs(uint32_t addr, uint32_t len);
Seq first(const Seq &s, size_t n);  // the first n entries of s, or all
Seq erases(uint32_t addr, uint32_t sectors);
// What every update sends before its bootloader check: the status signal, the
// two init packets, the status signal again. Inline, so that it is made before
// any table of a test file that includes this header.
inline const Seq prepare = {"feat 0000", "init_qr", "init 00", "init 1C", "feat 0000"};

// The usual image of the update tests: the whole bootloader and 1000 bytes of
// the rest; written whole, 29672 bytes of flash: 8 sectors, 116 chunks.
constexpr uint32_t usual_image_bytes = wire::app_offset + 1000;

// The records of a result file, one per line, in order; a line that is not
// one whole JSON object fails the test and is left out.
std::vector<nlohmann::ordered_json> records(const std::string &path);
// The one record a run appended to a result file, which is removed for the
// next run: a loop of runs reads one short line each time.
nlohmann::ordered_json take_record(const std::string &path);
// The SHA-256 of bytes as 64 lower-case hex digits, by libcrypto's one-shot
// call rather than the tool's code.
std::string sha256_hex(const std::vector<uint8_t> &bytes);
// The last line of a run's output, without its newline: its verdict.
std::string last_line(const std::string &out);
// The names in a directory, "." and ".." left out, sorted.
std::vector<std::string> names_in(const std::string &dir);

// Test cases print as their name; bring in with `using harness::PrintTo;`.
template <class Case>
    requires requires(const Case &c) { c.name; }
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// The words the tests' tables of cases are written in, brought in at once by
// `using namespace harness::table_words;`.
namespace table_words {
using harness::erases;
using harness::operator+;
using harness::payload_programs;
using harness::prepare;
using harness::PrintTo;
using harness::reads;
using harness::Seq;
using sim::boot_pid;
using sim::fallback_pid;
using sim::FaultKind;
using sim::flash_pid;
}  // namespace table_words

}  // namespace harness

// A fresh model and library for every test; at the end the library must have
// been used soundly and every context the tool created ended.
class SimTest : public ::testing::Test {
protected:
    // The device attached first: the only one in most tests.
    static sim::Device &dev() { return sim::model().devices[0]; }
    void SetUp() override;
    void TearDown() override;
};

// A test of the whole tool from main, with image files in a scratch folder.
class ToolTest : public SimTest {
protected:
    void SetUp() override;
    void TearDown() override;

    struct Run {
        int status;  // as the shell sees it
        std::string out;
        long printed_at_signal = -1;  // how much of out was printed when the first signal came
    };
    std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes);
    // A new world around a device in identity pid that holds flash: what a
    // re-plugged device is to the next run of the tool. The world before it
    // must have been used soundly. The flash by value: it may be the old
    // world's, which the reset ends.
    void next_world(uint16_t pid, std::vector<uint8_t> flash);
    void expect_sound();
    // Where a test's runs put their records: in memory where /dev/shm is,
    // so that the record's sync costs a loop of hundreds of runs nothing.
    std::string record_path();
    Run run(const std::vector<std::string> &args);
    Run run(const std::string &path) { return run(std::vector<std::string>{path}); }
    // From the first signal on, the run printed line and nothing else, on a
    // line of its own.
    static testing::AssertionResult only_line_after_signal(const Run &r, const char *line);

    std::string dir;
};

// A test with a device in flash identity attached and the connection open,
// closed again before the end-of-test checks.
class LinkTest : public SimTest {
protected:
    void SetUp() override;
    void TearDown() override;
};
