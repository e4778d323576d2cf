// N whole updates side by side, one zimflash process per device and port, on
// the real libusb under umockdev: what a station does. The wall time from the
// first start to the last exit is set against one device's floor; each
// process's CPU and peak memory are told as well.
//
// usage: zimflash_bench_parallel PAYLOAD_BYTES DEVICES [--one-bus]
// umockdev answers every device node of a testbed on one worker thread, and
// each emulated ioctl waits there for its trips to the client's memory: with
// one testbed for all (--one-bus) that thread, not the tool, sets the pace
// as devices are added. By default each device has a testbed, a harness and
// a zimflash of its own, run side by side (this program again, with --at K:
// the device at port 1-1.K), so that the figures are the tool's.
// Run it once per process: the children's CPU is read from the process's
// tally of its waited-for children.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "umockdev_testbed.h"
#include "bench_image.h"
#include "figures.h"
#include "peak_watch.h"
#include "sim_device.h"
#include "tool_texts.h"
#include "transport_tally.h"

namespace {

// As many as one hub's ports on a station.
constexpr int devices_max = 16;

int run(uint32_t payload, int devices, int first_port)
{
    e2e::Testbed testbed;
    std::vector<uint8_t> image = bench::make_sealed_image(bench::flash_part_file_offset + payload);
    std::string path = testbed.write_file("bench.bin", image);
    std::vector<e2e::Testbed::Job> jobs;
    for (int i = 0; i < devices; i++) {
        // One hub on bus 1, a device on each of its ports.
        sim::Device &d = sim::attach(sim::flash_pid);
        d.ports = {1, static_cast<uint8_t>(first_port + i)};
        // Started one after another's first line: under umockdev's preload,
        // library contexts made by two processes at the same moment on one
        // testbed now and then fail ("failed to enable the udev monitor",
        // seen in about one run of three with eight at once), and the tool
        // says "flash ctx err". A run makes its last context before it prints.
        std::string port = testbed.port("1-1." + std::to_string(first_port + i));
        jobs.push_back({{"--port", port, path}, i - 1, texts::bare(texts::init)});
    }
    e2e::RunOptions opt;
    opt.limit = std::chrono::minutes(10);
    bench::TransportTally t0 = bench::transport_tally();
    std::vector<e2e::Run> runs;
    uint64_t rss_kib = 0;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point end;
    {
        bench::PeakMemoryWatch watch;
        runs = testbed.run_all(jobs, opt);
        end = std::chrono::steady_clock::now();
        rss_kib = watch.peak_kib();
    }
    bench::TransportTally t1 = bench::transport_tally();
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    // Per process: the transfers' time from submit to the last reap as the
    // URB server saw it, with one trip through the preload each.
    double spans = std::chrono::duration<double>(t1.in_transfers - t0.in_transfers).count();
    uint64_t gaps = t1.ioctl_gaps - t0.ioctl_gaps;
    double trip = gaps > 0 ? std::chrono::duration<double>(t1.between_ioctls - t0.between_ioctls).count() /
                                 static_cast<double>(gaps)
                           : 0;
    double transport = (spans + static_cast<double>(t1.transfers - t0.transfers) * trip) / devices;

    bool verified = testbed.host_errors().empty();
    for (const std::string &e : testbed.host_errors())
        fprintf(stderr, "harness: %s\n", e.c_str());
    uint64_t floor_ms = 0;
    double slowest = 0, fastest = 1e9;
    bench::Traffic all = bench::count_traffic();
    for (int i = 0; i < devices; i++) {
        const sim::Device &d = sim::model().devices[static_cast<size_t>(i)];
        const e2e::Run &r = runs[static_cast<size_t>(i)];
        bool good = r.status == 0 && !r.timed_out && d.protocol_errors.empty() &&
                    std::equal(image.begin() + bench::flash_part_file_offset, image.end(), d.flash.begin());
        if (!good)
            fprintf(stderr, "device %d: status %d%s, %zu protocol errors; output:\n%s%s", i, r.status,
                    r.timed_out ? " (timed out)" : "", d.protocol_errors.size(), r.out.c_str(), r.err.c_str());
        verified = verified && good;
        floor_ms = std::max(floor_ms, bench::count_traffic(i).floor_ms);
        double took = std::chrono::duration<double>(r.took).count();
        slowest = std::max(slowest, took);
        fastest = std::min(fastest, took);
    }
    double wall = std::chrono::duration<double>(end - start).count();
    double floor = static_cast<double>(floor_ms) / 1000;
    double cpu = bench::cpu_seconds(children) / devices;
    bench::Figures f;
    bench::add_station_head(f, devices, payload, verified, floor, wall, transport)
        .add("fastest_s", fastest, 3)
        .add("slowest_s", slowest, 3)
        .add("cpu_s", cpu, 3)
        .add("cpu_pct", wall > 0 ? cpu / wall * 100 : 0, 3)
        .add("rss_kib", rss_kib)
        .add("retries", all.retries)
        .add("failed", all.failed);
    f.print();
    return verified ? 0 : 1;
}


// The value of key in a line of key=value figures, or 0.
double field(const std::string &line, const std::string &key)
{
    size_t at = (" " + line).find(" " + key + "=");
    return at == std::string::npos ? 0 : atof(line.c_str() + at + key.size() + 1);
}

// One harness per device, all started at once; their lines summed up.
int run_apart(char *self, uint32_t payload, int devices)
{
    std::vector<FILE *> outs;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < devices; i++) {
        std::string cmd = std::string(self) + " " + std::to_string(payload) + " 1 --at " + std::to_string(i + 1);
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return 2;
        outs.push_back(p);
    }
    bool verified = true;
    double wall = 0, floor = 0, cpu = 0, transport = 0;
    uint64_t rss = 0, retries = 0, failed = 0;
    for (FILE *p : outs) {
        char buf[1024] = "";
        std::string line = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
        verified = pclose(p) == 0 && verified && line.find("verified=yes") != std::string::npos;
        wall = std::max(wall, field(line, "wall_s"));
        floor = std::max(floor, field(line, "floor_s"));
        cpu = std::max(cpu, field(line, "cpu_s"));
        transport = std::max(transport, field(line, "transport_s"));
        rss = std::max<uint64_t>(rss, static_cast<uint64_t>(field(line, "rss_kib")));
        retries += static_cast<uint64_t>(field(line, "retries"));
        failed += static_cast<uint64_t>(field(line, "failed"));
    }
    double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench::Figures f;
    bench::add_station_head(f, devices, payload, verified, floor, wall, transport)
        .add("span_s", span, 3)
        .add("cpu_s", cpu, 3)
        .add("rss_kib", rss)
        .add("retries", retries)
        .add("failed", failed);
    f.print();
    return verified ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    uint32_t payload = bench::payload_arg(argc, argv);
    int devices = argc > 2 ? atoi(argv[2]) : 1;
    std::string mode = argc > 3 ? argv[3] : "";
    int at = mode == "--at" && argc > 4 ? atoi(argv[4]) : 1;
    if (payload == 0)
        return 2;
    if (devices < 1 || devices > devices_max || (mode != "" && mode != "--one-bus" && mode != "--at") || at < 1 ||
        at > devices_max) {
        fprintf(stderr, "usage: %s PAYLOAD_BYTES DEVICES (1 to %d) [--one-bus]\n", argv[0], devices_max);
        return 2;
    }
    if (mode == "")
        return run_apart(argv[0], payload, devices);
    e2e::enter_mock_environment(argv);
    try {
        bench::start_transport_tally();
        return run(payload, devices, at);
    } catch (const std::exception &e) {
        fprintf(stderr, "zimflash_bench_parallel: %s\n", e.what());
        return 2;
    }
}
