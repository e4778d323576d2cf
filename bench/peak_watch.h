// The peak resident memory of the zimflash children, read from /proc while
// they run: the children tally cannot tell it, as a child spawned with vfork
// starts its high-water mark from the parent's.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "figures.h"

namespace bench {

// The highest peak of any one child, read only once the child is zimflash.
class PeakMemoryWatch {
public:
    PeakMemoryWatch() : thread_([this] { watch(); }) {}
    ~PeakMemoryWatch()
    {
        stop_ = true;
        thread_.join();
    }
    PeakMemoryWatch(const PeakMemoryWatch &) = delete;
    PeakMemoryWatch &operator=(const PeakMemoryWatch &) = delete;
    uint64_t peak_kib() const { return peak_kib_; }

private:
    static constexpr auto period = std::chrono::milliseconds(5);

    static std::string first_line(const std::string &path)
    {
        std::ifstream f(path);
        std::string line;
        std::getline(f, line);
        return line;
    }

    void watch()
    {
        std::string self = std::to_string(getpid());
        while (!stop_) {
            std::istringstream children(first_line("/proc/" + self + "/task/" + self + "/children"));
            for (std::string child; children >> child;) {
                if (first_line("/proc/" + child + "/comm") == "zimflash")
                    peak_kib_ = std::max<uint64_t>(peak_kib_, peak_memory_kib(child));
            }
            std::this_thread::sleep_for(period);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> peak_kib_{0};
    std::thread thread_;
};

}  // namespace bench
