// A whole update of the largest image against the simulated device on the
// virtual clock: the host CPU one update costs.

// The model's share is measured apart, by replaying the same traffic into it
// without the tool.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_image.h"
#include "device/usb_connection.h"
#include "fake_libusb.h"
#include "firmware/image.h"
#include "firmware/update.h"
#include "sim_device.h"

namespace {

constexpr uint32_t ms_per_s = 1000;
constexpr uint32_t transfer_buffer_bytes = 512;  // more than any one transfer moves

// The image as a file the tool opens by path, kept in memory.
class ImageFile {
public:
    explicit ImageFile(const std::vector<uint8_t> &bytes) : fd_(memfd_create("zimflash-bench-image", 0))
    {
        ok_ = fd_ >= 0 && write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~ImageFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;
    bool ok() const { return ok_; }
    const char *path() const { return path_.c_str(); }

private:
    int fd_;
    bool ok_ = false;
    std::string path_;
};

// The tool prints its progress to stdout; the benchmark's report goes there
// too, so the tool's lines go to /dev/null only while a benchmark runs. The
// tool still formats and flushes them: that is part of its cost.
class StdoutToNull {
public:
    StdoutToNull()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
        }
    }
    ~StdoutToNull()
    {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    StdoutToNull(const StdoutToNull &) = delete;
    StdoutToNull &operator=(const StdoutToNull &) = delete;

private:
    int saved_;
};

void fresh_device()
{
    sim::reset();
    fake_libusb::reset();
    sim::attach(sim::flash_pid);
}

size_t transfers_logged()
{
    size_t n = 0;
    for (const auto &e : sim::model().log)
        n += e.kind == sim::Event::transfer ? 1 : 0;
    return n;
}

void report_device_side(benchmark::State &state)
{
    state.counters["transfers"] = static_cast<double>(transfers_logged());
    state.counters["device_wait_s"] = static_cast<double>(sim::model().now_ms) / ms_per_s;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bench::image_size_bytes);
}

void BM_update_whole_image(benchmark::State &state)
{
    ImageFile file(bench::sealed_image());
    if (!file.ok()) {
        state.SkipWithError("cannot write the image file");
        return;
    }
    StdoutToNull quiet;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_device();
        int opened = flash_open(sim::vendor_id, sim::flash_pid);
        state.ResumeTiming();
        int ret = firm_write_file(file.path());
        state.PauseTiming();
        flash_close();
        state.ResumeTiming();
        if (opened != 0 || ret != 0) {
            state.SkipWithError("the update failed");
            break;
        }
    }
    report_device_side(state);
}
BENCHMARK(BM_update_whole_image)->Unit(benchmark::kMillisecond);

// One update's traffic as the model saw it, replayed into a fresh model.
void BM_update_model_only(benchmark::State &state)
{
    ImageFile file(bench::sealed_image());
    std::vector<sim::Event> traffic;
    {
        StdoutToNull quiet;
        fresh_device();
        int ret = flash_open(sim::vendor_id, sim::flash_pid) == 0 ? firm_write_file(file.path()) : -1;
        flash_close();
        if (!file.ok() || ret != 0) {
            state.SkipWithError("the update to record failed");
            return;
        }
        traffic = sim::model().log;
    }
    uint8_t buf[transfer_buffer_bytes];
    for (auto _ : state) {
        state.PauseTiming();
        fresh_device();
        state.ResumeTiming();
        for (const auto &e : traffic) {
            if (e.kind == sim::Event::pause) {
                sim::advance(e.pause_ms);
                continue;
            }
            bool in = (e.request_type & wire::direction_in_bit) != 0;
            if (!in && !e.data.empty())
                std::copy(e.data.begin(), e.data.end(), buf);
            sim::control_transfer(0, e.request_type, e.request, e.value, e.index, e.length > 0 ? buf : nullptr,
                                  e.length, e.timeout_ms);
        }
    }
    const auto &img = bench::sealed_image();
    if (!std::equal(img.begin() + flash_image_file_offset, img.end(), sim::model().devices[0].flash.begin()))
        state.SkipWithError("the replay did not leave the image in flash");
    report_device_side(state);
}
BENCHMARK(BM_update_model_only)->Unit(benchmark::kMillisecond);

}  // namespace
