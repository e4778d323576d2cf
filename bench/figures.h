// What the whole-update runs share: what one update's traffic tells, as the
// simulated device saw it (the protocol's floor, the pauses no update can do
// without, and any retries), the line of figures each run prints, and the
// reading of its one argument.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "wire_facts.h"

namespace bench {

// The tool pauses 50 ms before each exchange's first poll and after each
// sector erase, and 1 s after a boot download.
constexpr uint32_t exchange_pause_ms = wire::retry_pause_ms;
constexpr uint32_t erase_pause_ms = wire::erase_settle_ms;
constexpr uint32_t boot_wait_ms = wire::reenumerate_wait_ms;

struct Traffic {
    uint32_t exchanges = 0;  // commands the device took
    uint32_t erases = 0;     // sector erases among them
    uint32_t transfers = 0;
    uint32_t failed = 0;     // transfers the device answered with an error
    uint32_t retries = 0;    // commands sent or polls made beyond one each per exchange
    bool booted = false;
    uint64_t floor_ms = 0;
    // The bootloader check: the reads the device took before its first erase
    // (16 when sector 0 differs, 112 when it matches), and on a clock the
    // model follows (the end-to-end bench's) the time from the first of them
    // to that erase's command; 0 on the fake libusb, whose model has no clock.
    uint32_t check_reads = 0;
    uint64_t check_ms = 0;
};

// The model's devices and log after one update: of every device, or of
// model device dev alone.
Traffic count_traffic(int dev = -1);

// key=value pairs on one line, which scripts/bench tabulates.
class Figures {
public:
    Figures &add(const std::string &key, const std::string &value);
    Figures &add(const std::string &key, double value, int decimals);
    Figures &add(const std::string &key, uint64_t value);
    Figures &add(const Traffic &t);
    void print() const;

private:
    std::string line_;
};

// The figures every station line starts with: wall and transport time
// against one device's floor.
Figures &add_station_head(Figures &f, int devices, uint32_t payload, bool verified, double floor, double wall,
                          double transport);

// The payload from the command line (argv[1], default 64 KiB), written whole;
// 0 after a usage message when it is out of range.
uint32_t payload_arg(int argc, char **argv);
// Whether argv[2] is "kept": the flash then holds the image's bootloader
// before the update, which reads all of it and keeps it.
bool kept_arg(int argc, char **argv);

// A leading "--verify": the run verifies a device whose flash already holds
// the image (zimflash --verify) instead of updating a blank one. The word is
// taken off the arguments, so that payload_arg reads what follows.
bool verify_arg(int &argc, char **&argv);

double cpu_seconds(const rusage &ru);

// The peak resident memory of a process ("self" or a pid) in KiB, from its
// /proc status (VmHWM), or 0. Unlike getrusage it starts afresh at exec and
// can be reset (reset_peak_memory), so it is the process's own.
uint64_t peak_memory_kib(const std::string &pid);
void reset_peak_memory();

}  // namespace bench
