// The end-to-end bench: an umockdev testbed whose USB devices are the
// simulated ones, and a runner for the real zimflash binary against them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// Re-executes the program under libumockdev-preload once, so that the
// testbed's hotplug events reach libudev; the first call in main().
void enter_mock_environment(char **argv);

struct Run {
    int status = -1;  // exit status; 128 + N when killed by signal N
    std::string out;
    std::string err;
    bool timed_out = false;
    bool interrupted = false;  // the harness got SIGINT or SIGTERM
};

struct RunOptions {
    std::chrono::milliseconds limit{60000};
    std::function<void(std::string_view)> on_out;  // stdout as it arrives
    std::function<void(std::string_view)> on_err;
};

// One per process at a time. It resets the model; attach simulated devices
// with sim::attach before run(): each attached device is on the bus while
// it is attached and its appears_at_ms has passed, in the identity it has,
// and is replugged at a new address when it re-enumerates. Read the model
// only between runs.
class Bench {
public:
    Bench();
    ~Bench();
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // Runs the zimflash under test with args.
    Run run(const std::vector<std::string> &args, const RunOptions &opt = {});

    // Writes bytes to a file in the bench's own temporary directory; returns its path.
    std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes);

    // Requests from the tool that the emulation could not serve.
    std::vector<std::string> host_errors();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string zimflash_binary();

}  // namespace e2e
