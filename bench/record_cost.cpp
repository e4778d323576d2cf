// What the result record costs a run: the time from the verdict on standard
// output to the exit of the real zimflash, and its peak resident memory, with
// and without --result, over the same update under umockdev. Without a
// record the verdict leaves with the exit's flush; with one, the tap flushes
// it, then the record is built, written and synced before the exit.
//
// usage: zimflash_bench_record PAYLOAD_BYTES RUNS
// Prints one line of figures: the medians over RUNS runs of each kind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench_image.h"
#include "figures.h"
#include "peak_watch.h"
#include "sim_device.h"
#include "tool_texts.h"
#include "umockdev_testbed.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Sample {
    double verdict_to_exit_ms;
    uint64_t rss_kib;
    bool verified;
};

Sample one_run(e2e::Testbed &testbed, const std::vector<std::string> &args)
{
    sim::model().devices.clear();
    sim::attach(sim::flash_pid);
    clock_type::time_point verdict_at{};
    std::string seen;
    e2e::RunOptions opt;
    opt.limit = std::chrono::minutes(5);
    opt.on_out = [&](std::string_view out) {
        seen.append(out);
        if (verdict_at == clock_type::time_point{} && seen.ends_with(texts::success))
            verdict_at = clock_type::now();
    };
    bench::PeakMemoryWatch watch;
    e2e::Run r = testbed.run(args, opt);
    clock_type::time_point exited = clock_type::now();
    double ms = std::chrono::duration<double, std::milli>(exited - verdict_at).count();
    return {ms, watch.peak_kib(), r.status == 0 && verdict_at != clock_type::time_point{}};
}

template <class T> T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int run(uint32_t payload, int runs)
{
    e2e::Testbed testbed;
    std::string path = testbed.write_file("bench.bin", bench::make_sealed_image(bench::flash_part_file_offset + payload));
    std::string record = testbed.temp_path("records.jsonl");
    std::vector<double> plain_ms, recorded_ms;
    std::vector<uint64_t> plain_rss, recorded_rss;
    bool verified = true;
    // Alternated, so that a machine busy for a while weighs on both alike.
    for (int i = 0; i < runs; i++) {
        Sample p = one_run(testbed, {path});
        Sample r = one_run(testbed, {"--result", record, "--label", "bench", path});
        verified = verified && p.verified && r.verified;
        plain_ms.push_back(p.verdict_to_exit_ms);
        recorded_ms.push_back(r.verdict_to_exit_ms);
        plain_rss.push_back(p.rss_kib);
        recorded_rss.push_back(r.rss_kib);
    }
    bench::Figures f;
    f.add("payload", payload)
        .add("runs", static_cast<uint64_t>(runs))
        .add("verified", verified ? "yes" : "NO")
        .add("plain_verdict_to_exit_ms", median(plain_ms), 2)
        .add("record_verdict_to_exit_ms", median(recorded_ms), 2)
        .add("record_cost_ms", median(recorded_ms) - median(plain_ms), 2)
        .add("plain_rss_kib", median(plain_rss))
        .add("record_rss_kib", median(recorded_rss))
        .add("record_rss_delta_kib", median(recorded_rss) - std::min(median(recorded_rss), median(plain_rss)));
    f.print();
    return verified ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    e2e::enter_mock_environment(argv);
    uint32_t payload = bench::payload_arg(argc, argv);
    int runs = argc > 2 ? atoi(argv[2]) : 0;
    if (payload == 0 || runs <= 0)
        return 2;
    try {
        return run(payload, runs);
    } catch (const std::exception &e) {
        fprintf(stderr, "zimflash_bench_record: %s\n", e.what());
        return 2;
    }
}
