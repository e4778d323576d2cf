// One whole update by the real zimflash on the real libusb, served by the
// simulated device under umockdev: the end-to-end path, timed from outside.
// The URB server's tally gives the time the transfers spent in the emulated
// transport; what is left above the protocol's floor is the tool's own.
//
// usage: zimflash_bench_e2e [--verify] PAYLOAD_BYTES [kept]
// With --verify the device already holds the image and the tool verifies it.
//   kept: the flash holds the image's bootloader, which the update reads
//   whole and keeps (PAYLOAD_BYTES above 28672)
// Run it once per process: the child's CPU is read from the process's tally
// of its waited-for children.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "umockdev_testbed.h"
#include "bench_image.h"
#include "figures.h"
#include "peak_watch.h"
#include "images.h"
#include "sim_device.h"
#include "transport_tally.h"

namespace {

int run(uint32_t payload, bool verify, bool kept)
{
    e2e::Testbed testbed;
    std::vector<uint8_t> image = bench::make_sealed_image(bench::flash_part_file_offset + payload);
    std::string path = testbed.write_file("bench.bin", image);
    sim::Device &dev = sim::attach(sim::flash_pid);
    if (verify)
        std::copy(image.begin() + bench::flash_part_file_offset, image.end(), dev.flash.begin());
    std::vector<std::string> args = {path};
    if (verify)
        args.insert(args.begin(), "--verify");
    if (kept) {
        std::vector<uint8_t> boot = images::bootloader(image);
        std::copy(boot.begin(), boot.end(), dev.flash.begin());
    }

    bench::TransportTally t0 = bench::transport_tally();
    auto start = std::chrono::steady_clock::now();
    e2e::RunOptions opt;
    opt.limit = std::chrono::minutes(10);
    e2e::Run r;
    uint64_t rss_kib = 0;
    std::chrono::steady_clock::time_point end;
    {
        bench::PeakMemoryWatch watch;
        r = testbed.run(args, opt);
        end = std::chrono::steady_clock::now();
        rss_kib = watch.peak_kib();
    }
    bench::TransportTally t1 = bench::transport_tally();
    rusage child{};
    getrusage(RUSAGE_CHILDREN, &child);

    const sim::Device &d = sim::model().devices[0];
    bool verified = r.status == 0 && !r.timed_out && d.protocol_errors.empty() && testbed.host_errors().empty() &&
                    std::equal(image.begin() + bench::flash_part_file_offset, image.end(), d.flash.begin());
    bench::Traffic t = bench::count_traffic();
    double wall = std::chrono::duration<double>(end - start).count();
    double floor = static_cast<double>(t.floor_ms) / 1000;
    // A transfer's first ioctl comes in, and its last answer goes back, by
    // ways the server cannot time: one trip more per transfer, the mean of
    // those it does see.
    double spans = std::chrono::duration<double>(t1.in_transfers - t0.in_transfers).count();
    uint64_t gaps = t1.ioctl_gaps - t0.ioctl_gaps;
    double round_trip =
        gaps > 0 ? std::chrono::duration<double>(t1.between_ioctls - t0.between_ioctls).count() / static_cast<double>(gaps)
                 : 0;
    uint64_t served = t1.transfers - t0.transfers;
    double transport = spans + static_cast<double>(served) * round_trip;
    double cpu = bench::cpu_seconds(child);
    double own = wall - floor - transport;
    bench::Figures f;
    f.add("mode", verify ? "verify" : "update")
        .add("payload", payload)
        .add("path", kept ? "kept" : "whole")
        .add("verified", verified ? "yes" : "NO")
        .add("wall_s", wall, 3)
        .add(t)
        .add("check_s", static_cast<double>(t.check_ms) / 1000, 3)
        .add("transport_s", transport, 3)
        .add("served", served)
        .add("spans_s", spans, 3)
        .add("round_trip_us", round_trip * 1e6, 1)
        .add("overhead_s", own, 3)
        .add("overhead_pct", floor > 0 ? own / floor * 100 : 0, 3)
        .add("cpu_s", cpu, 3)
        .add("cpu_pct", wall > 0 ? cpu / wall * 100 : 0, 3)
        .add("rss_kib", rss_kib)
        .add("timer_fired", t1.discards_answered - t0.discards_answered)
        .add("timeouts", t1.discards_held - t0.discards_held);
    f.print();
    return verified ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // Re-executed with the whole command line, --verify included.
    e2e::enter_mock_environment(argv);
    bool verify = bench::verify_arg(argc, argv);
    uint32_t payload = bench::payload_arg(argc, argv);
    if (payload == 0)
        return 2;
    bench::start_transport_tally();
    try {
        return run(payload, verify, bench::kept_arg(argc, argv));
    } catch (const std::exception &e) {
        fprintf(stderr, "zimflash_bench_e2e: %s\n", e.what());
        return 2;
    }
}
