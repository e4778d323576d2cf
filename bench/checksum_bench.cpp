// The checksum's cost: the table-driven CRC over a whole image, the table
// build that every checkout_file_ok call repeats, and the two together.
#include <benchmark/benchmark.h>

#include "bench_image.h"
#include "firmware/checksum.h"

namespace {

// Measures the CRC on its own by filling the table before the timed loop, so the figure leaves out
// the build that checkout_file_ok repeats.
void BM_crc32_whole_image(benchmark::State &state)
{
    const auto &img = bench::sealed_image();
    crc32_init(crc_poly);
    for (auto _ : state) {
        uint32_t c = crc32(crc_preset, img.data(), static_cast<int>(img.size()));
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(img.size()));
}
BENCHMARK(BM_crc32_whole_image);

void BM_crc32_init(benchmark::State &state)
{
    for (auto _ : state) {
        crc32_init(crc_poly);
        // The table is global and nothing here reads it back. These two calls make its stores
        // count as observed, so the compiler cannot drop the build being timed.
        benchmark::DoNotOptimize(table);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_crc32_init);

void BM_checkout_file_ok_whole_image(benchmark::State &state)
{
    const auto &img = bench::sealed_image();
    for (auto _ : state) {
        int ok = checkout_file_ok(img.data(), static_cast<uint32_t>(img.size()));
        // Zero means the image passed, despite the name. A failed check ends the run as an error,
        // so no time is reported for it.
        if (ok != 0) {
            state.SkipWithError("the benchmark image did not pass its checksum");
            break;
        }
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(img.size()));
}
BENCHMARK(BM_checkout_file_ok_whole_image);

}  // namespace
