// The unattended station, `zimflash --all`, over D simulated devices on one
// umockdev testbed: the wall time from its start to its exit against one
// device's floor, and the station's own CPU and peak memory (its runs'
// apart). With --idle S, a `zimflash --watch` with no device for S seconds:
// the CPU an idle station costs. With --metrics last, the station also
// writes its numbers (--metrics FILE on the testbed): their cost is the
// difference.
//
// usage: zimflash_bench_station PAYLOAD_BYTES DEVICES [--metrics]
//        zimflash_bench_station PAYLOAD_BYTES --idle SECONDS [--metrics]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_image.h"
#include "figures.h"
#include "sim_device.h"
#include "transport_tally.h"
#include "umockdev_testbed.h"

namespace {

// One hub's worth on a big station.
constexpr int devices_max = 64;

// The station: the harness's one child.
pid_t find_station()
{
    DIR *d = opendir("/proc");
    pid_t found = 0;
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(f, stat);
        size_t close = stat.rfind(')');
        int ppid = 0;
        if (close != std::string::npos && sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == getpid())
            found = atoi(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

// The station's own CPU seconds and peak resident KiB, as /proc tells them
// while it lives; its runs are counted apart (cutime).
struct OwnUse {
    pid_t pid = 0;
    double cpu_s = 0;
    uint64_t rss_kib = 0;
    std::chrono::steady_clock::time_point sampled;

    void sample()
    {
        auto now = std::chrono::steady_clock::now();
        if (now - sampled < std::chrono::milliseconds(20))
            return;
        sampled = now;
        pid = pid != 0 ? pid : find_station();
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(f, stat);
        size_t close = stat.rfind(')');
        unsigned long ut = 0, st = 0;
        if (close != std::string::npos &&
            sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
            cpu_s = static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
        std::ifstream s("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(s, line);) {
            if (line.starts_with("VmHWM:"))
                rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
};

// The station's words: the mode, then --metrics FILE when asked for.
std::vector<std::string> station_args(e2e::Testbed &testbed, const char *mode, bool metrics)
{
    std::vector<std::string> args = {mode};
    if (metrics) {
        args.push_back("--metrics");
        args.push_back(testbed.temp_path("zimflash.prom"));
    }
    return args;
}

int run_all(uint32_t payload, int devices, bool metrics)
{
    e2e::Testbed testbed;
    std::vector<uint8_t> image = bench::make_sealed_image(bench::flash_part_file_offset + payload);
    std::string path = testbed.write_file("bench.bin", image);
    for (int i = 0; i < devices; i++)
        sim::attach(sim::flash_pid).ports = {1, static_cast<uint8_t>(i + 1)};
    OwnUse own;
    e2e::RunOptions opt;
    opt.limit = std::chrono::minutes(15);
    opt.on_turn = [&own] { own.sample(); };
    bench::TransportTally t0 = bench::transport_tally();
    std::vector<std::string> args = station_args(testbed, "--all", metrics);
    args.push_back(path);
    e2e::Run r = testbed.run(args, opt);
    bench::TransportTally t1 = bench::transport_tally();
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    bool verified = r.status == 0 && r.out.ends_with(std::to_string(devices) + " updated, 0 failed\n");
    uint64_t floor_ms = 0;
    for (int i = 0; i < devices; i++) {
        const sim::Device &d = sim::model().devices[static_cast<size_t>(i)];
        verified = verified && std::equal(image.begin() + bench::flash_part_file_offset, image.end(), d.flash.begin());
        floor_ms = std::max(floor_ms, bench::count_traffic(i).floor_ms);
    }
    if (!verified)
        fprintf(stderr, "status %d; output:\n%s%s", r.status, r.out.c_str(), r.err.c_str());
    double wall = std::chrono::duration<double>(r.took).count();
    double floor = static_cast<double>(floor_ms) / 1000;
    double transport = std::chrono::duration<double>(t1.in_transfers - t0.in_transfers).count() / devices;
    bench::Traffic all = bench::count_traffic();
    bench::Figures f;
    bench::add_station_head(f, devices, payload, verified, floor, wall, transport)
        .add("station_cpu_s", own.cpu_s, 3)
        .add("station_cpu_pct", wall > 0 ? own.cpu_s / wall * 100 : 0, 3)
        .add("station_rss_kib", own.rss_kib)
        .add("run_cpu_s", (bench::cpu_seconds(children) - own.cpu_s) / devices, 3)
        .add("retries", all.retries)
        .add("failed", all.failed);
    f.print();
    return verified ? 0 : 1;
}

int run_idle(uint32_t payload, int seconds, bool metrics)
{
    e2e::Testbed testbed;
    std::string path = testbed.write_file("bench.bin", bench::make_sealed_image(bench::flash_part_file_offset + payload));
    OwnUse own;
    auto start = std::chrono::steady_clock::now();
    e2e::RunOptions opt;
    opt.limit = std::chrono::seconds(seconds + 30);
    bool stopped = false;
    opt.on_turn = [&] {
        own.sample();
        if (!stopped && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) {
            stopped = true;
            testbed.signal_run(SIGTERM);
        }
    };
    std::vector<std::string> args = station_args(testbed, "--watch", metrics);
    args.push_back(path);
    e2e::Run r = testbed.run(args, opt);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    double wall = std::chrono::duration<double>(r.took).count();
    // The station's own, as /proc told it last; and all it waited for, in
    // case it had started a run after all.
    double cpu = own.cpu_s;
    bool ended = r.status == 128 + SIGTERM && r.out == "0 updated, 0 failed\n";
    bench::Figures f;
    f.add("idle_s", wall, 3)
        .add("ended_by_sigterm", ended ? "yes" : "NO")
        .add("cpu_s", cpu, 3)
        .add("cpu_pct_of_one_core", wall > 0 ? cpu / wall * 100 : 0, 4)
        .add("children_cpu_s", bench::cpu_seconds(children), 3)
        .add("rss_kib", own.rss_kib);
    f.print();
    return ended ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    uint32_t payload = bench::payload_arg(argc, argv);
    bool idle = argc > 2 && std::string(argv[2]) == "--idle";
    int count = argc > (idle ? 3 : 2) ? atoi(argv[idle ? 3 : 2]) : 1;
    bool metrics = std::string(argv[argc - 1]) == "--metrics";
    if (payload == 0 || count < 1 || (!idle && count > devices_max)) {
        fprintf(stderr, "usage: %s PAYLOAD_BYTES DEVICES (1 to %d) | PAYLOAD_BYTES --idle SECONDS, then [--metrics]\n",
                argv[0],
                devices_max);
        return 2;
    }
    e2e::enter_mock_environment(argv);
    try {
        bench::start_transport_tally();
        return idle ? run_idle(payload, count, metrics) : run_all(payload, count, metrics);
    } catch (const std::exception &e) {
        fprintf(stderr, "zimflash_bench_station: %s\n", e.what());
        return 2;
    }
}
