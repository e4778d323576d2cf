// One whole update in this process: the tool's code from its entry point over
// the fake libusb and the simulated device, which answers in zero time. Linked
// with the tool's own pause it sleeps for real, so that everything above the
// protocol's floor is the tool's cost; linked with the virtual clock it runs
// in moments, for counting instructions.
//
// usage: zimflash_bench_<real|virtual> [SCENARIO] PAYLOAD_BYTES
// Without a scenario the flash is blank and the whole image is written. With
// --verify the device already holds the image and the tool verifies it; the
// others run the updates that write less (see scenarios below). Prints one
// line of figures; exit status 0 only if the update verified, or the verify
// found the flash to hold the image.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_libusb.h"
#include "bench_image.h"
#include "figures.h"
#include "images.h"
#include "sim_device.h"

int zimflash_main(int argc, char **argv);

namespace {

// More than the transfers and pauses of the largest update, whichever way.
constexpr size_t log_room_events = 16384;

// What the device holds, the image it is given and how the tool is run.
struct Scenario {
    const char *word;
    const char *mode;         // the figures' name for it
    const char *tool_option;  // given to the tool before the image, or null
    bool flash_holds_image;
    bool padded;  // the payload's second half is 0xFF, as a merged image's padding
};

constexpr Scenario scenarios[] = {
    {"", "update", nullptr, false, false},
    {"--verify", "verify", "--verify", true, false},
    {"--held", "update_held", nullptr, true, false},
    {"--changed-only-held", "changed_only_held", "--changed-only", true, false},
    {"--skip-blank-padded", "skip_blank_padded", "--skip-blank", false, true},
    {"--changed-only-blank", "changed_only_blank", "--changed-only", false, false},
};

// The scenario a leading word names, taken off the arguments so that
// payload_arg reads what follows; the plain update without one; null for a
// word that names none.
const Scenario *scenario_arg(int &argc, char **&argv)
{
    if (argc < 2 || strncmp(argv[1], "--", 2) != 0)
        return &scenarios[0];
    for (const Scenario &s : scenarios) {
        if (strcmp(argv[1], s.word) == 0) {
            argv[1] = argv[0];
            argc--;
            argv++;
            return &s;
        }
    }
    fprintf(stderr, "unknown scenario %s\n", argv[1]);
    return nullptr;
}

std::vector<uint8_t> scenario_image(const Scenario &s, uint32_t payload)
{
    std::vector<uint8_t> image = bench::make_sealed_image(bench::flash_part_file_offset + payload);
    return s.padded ? images::padded(std::move(image), payload / 2, payload - wire::trailer_bytes) : image;
}

// The tool's progress goes where a terminal's would, less the terminal: it is
// still formatted, flushed and written, one write per line.
int quiet_stdout()
{
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
    return saved;
}

void restore_stdout(int saved)
{
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

// The process holds the simulated device too: its flash, the image it was
// made from and its record of every transfer, all on the heap, where the
// tool allocates nothing. Counted as written, that is as resident, with
// malloc's overhead per block; what is left of the peak is the tool's.
constexpr size_t block_overhead_bytes = 16;
constexpr size_t block_min_bytes = 32;

size_t block(size_t n)
{
    return n == 0 ? 0 : std::max(n + block_overhead_bytes, block_min_bytes);
}

uint64_t model_bytes(const std::vector<uint8_t> &image)
{
    const sim::Model &m = sim::model();
    uint64_t n = block(image.size()) + block(m.log.size() * sizeof(sim::Event));
    for (const sim::Event &e : m.log)
        n += block(e.data.capacity());
    for (const sim::Device &d : m.devices)
        n += block(d.flash.size()) + block(d.boot_mem.size()) + block(d.commands.size() * sizeof(sim::Cmd));
    return n;
}

}  // namespace

int main(int argc, char **argv)
{
    const Scenario *scenario = scenario_arg(argc, argv);
    uint32_t payload = scenario != nullptr ? bench::payload_arg(argc, argv) : 0;
    if (payload == 0)
        return 2;
    std::vector<uint8_t> image = scenario_image(*scenario, payload);
    int fd = memfd_create("zimflash-bench-image", 0);
    if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
        perror("memfd");
        return 2;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string prog = "zimflash", option = scenario->tool_option != nullptr ? scenario->tool_option : "";
    std::vector<char *> tool_argv = {prog.data(), path.data(), nullptr};
    if (!option.empty())
        tool_argv.insert(tool_argv.begin() + 1, option.data());

    sim::reset();
    fake_libusb::reset();
    sim::Device &dev = sim::attach(sim::flash_pid);
    if (scenario->flash_holds_image)
        std::copy(image.begin() + bench::flash_part_file_offset, image.end(), dev.flash.begin());
    // Room for every transfer and pause of the largest update, so that the
    // record never moves: pages it has not written yet are not resident.
    sim::model().log.reserve(log_room_events);

    int saved = quiet_stdout();
    // The peak from here on: setting up the model copies its flash once.
    bench::reset_peak_memory();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto t0 = std::chrono::steady_clock::now();
    int status = zimflash_main(static_cast<int>(tool_argv.size()) - 1, tool_argv.data());
    auto t1 = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &after);
    restore_stdout(saved);

    const sim::Device &d = sim::model().devices[0];
    bool verified = status == 0 && d.protocol_errors.empty() &&
                    std::equal(image.begin() + bench::flash_part_file_offset, image.end(), d.flash.begin());
    bench::Traffic t = bench::count_traffic();
    double wall = std::chrono::duration<double>(t1 - t0).count();
    double floor = static_cast<double>(t.floor_ms) / 1000;
    double cpu = bench::cpu_seconds(after) - bench::cpu_seconds(before);
    uint64_t model_kib = model_bytes(image) / 1024;
    uint64_t rss_kib = bench::peak_memory_kib("self");
    bench::Figures f;
    f.add("mode", scenario->mode).add("payload", payload).add("verified", verified ? "yes" : "NO").add(t);
    uint64_t virtual_ms = sim::model().now_ms;
    if (virtual_ms > 0) {
        // On the virtual clock the pauses took no time: they must add up to the floor.
        f.add("virtual_s", static_cast<double>(virtual_ms) / 1000, 3);
    } else {
        f.add("wall_s", wall, 3)
            .add("overhead_pct", floor > 0 ? (wall - floor) / floor * 100 : 0, 3)
            .add("cpu_s", cpu, 3)
            .add("cpu_pct", wall > 0 ? cpu / wall * 100 : 0, 3);
    }
    f.add("process_rss_kib", rss_kib)
        .add("model_kib", model_kib)
        .add("rss_kib", rss_kib > model_kib ? rss_kib - model_kib : 0);
    f.print();
    return verified ? 0 : 1;
}
