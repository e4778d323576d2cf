// Counts one update's exchanges, erases and retries from the model's record,
// and prints the figures of a run.
#include "figures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_image.h"
#include "sim_device.h"

namespace bench {

// Goes over the log twice: once for transfer totals, once for the bootloader check. A negative dev
// takes every device together. The exchanges then add up across devices while the boot wait counts
// once, so a single device's floor needs its own index.
Traffic count_traffic(int dev)
{
    Traffic t;
    const sim::Model &m = sim::model();
    for (size_t i = 0; i < m.devices.size(); i++) {
        const sim::Device &d = m.devices[i];
        if (dev >= 0 && static_cast<int>(i) != dev)
            continue;
        t.booted = t.booted || d.started;
        for (sim::Cmd c : d.commands) {
            t.exchanges++;
            t.erases += c == sim::Cmd::sector_erase ? 1 : 0;
        }
    }
    uint32_t sends = 0, polls = 0;
    for (const sim::Event &e : m.log) {
        if (e.kind != sim::Event::transfer || (dev >= 0 && e.dev != dev))
            continue;
        t.transfers++;
        t.failed += e.result < 0 ? 1 : 0;
        sends += sim::is_command_send(e) ? 1 : 0;
        polls += sim::is_poll(e) ? 1 : 0;
    }
    uint64_t first_read_ms = 0;
    bool reading = false, erased = false;
    for (const sim::Event &e : m.log) {
        // Only commands that went through count, and decode is given at least 16 bytes. Once an
        // erase is seen the rest of the log is skipped, so later reads don't count towards the
        // check.
        if (!sim::is_command_send(e) || e.result < 0 || e.data.size() < 16 || erased)
            continue;
        sim::Cmd c = sim::decode(e.data.data());
        if (c == sim::Cmd::read) {
            t.check_reads++;
            // Keeps the time of the first read only; later reads leave it as it is.
            first_read_ms = reading ? first_read_ms : e.at_ms;
            reading = true;
        } else if (c == sim::Cmd::sector_erase) {
            t.check_ms = e.at_ms - first_read_ms;
            erased = true;
        }
    }
    // An exchange needs one command send and one poll. With 10 exchanges, 10 sends and 13 polls,
    // 23 - 20 gives 3 retries. The comparison keeps the unsigned subtraction from wrapping when
    // the log holds fewer.
    uint32_t once_each = 2 * t.exchanges;
    t.retries = sends + polls > once_each ? sends + polls - once_each : 0;
    // For example, 100 exchanges, 4 erases and a boot give 5000 + 200 + 1000 = 6200 ms. Widening
    // comes before the multiplication, so long runs don't overflow 32 bits.
    t.floor_ms = uint64_t{t.exchanges} * exchange_pause_ms + uint64_t{t.erases} * erase_pause_ms +
                 (t.booted ? boot_wait_ms : 0);
    return t;
}

Figures &Figures::add(const std::string &key, const std::string &value)
{
    // The space goes between pairs only. Nothing is quoted, so a key or value must not contain a
    // space.
    if (!line_.empty())
        line_ += ' ';
    line_.append(key).append(1, '=').append(value);
    return *this;
}

Figures &Figures::add(const std::string &key, double value, int decimals)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return add(key, std::string(buf));
}

Figures &Figures::add(const std::string &key, uint64_t value)
{
    return add(key, std::to_string(value));
}

Figures &Figures::add(const Traffic &t)
{
    return add("exchanges", t.exchanges)
        .add("erases", t.erases)
        .add("transfers", t.transfers)
        .add("failed", t.failed)
        .add("retries", t.retries)
        .add("floor_s", static_cast<double>(t.floor_ms) / 1000, 3)
        .add("check_reads", t.check_reads);
}

void Figures::print() const
{
    printf("%s\n", line_.c_str());
    // Piped output is block-buffered, so the flush lets a reading parent have the line at once.
    fflush(stdout);
}

uint32_t payload_arg(int argc, char **argv)
{
    constexpr uint32_t default_payload_bytes = 65536;
    // Callers add the flash part's offset to the payload for the image size, so this limit keeps
    // the sum within the largest image.
    constexpr uint32_t largest_payload_bytes = image_size_bytes - flash_part_file_offset;
    // Base 0 also accepts hex, so 0x10000 equals the default. Text that is no number gives 0 and
    // ends in the usage message.
    unsigned long payload = argc > 1 ? strtoul(argv[1], nullptr, 0) : default_payload_bytes;
    if (payload == 0 || payload > largest_payload_bytes) {
        fprintf(stderr, "usage: %s PAYLOAD_BYTES (1 to %u)\n", argv[0], largest_payload_bytes);
        return 0;
    }
    return static_cast<uint32_t>(payload);
}

bool verify_arg(int &argc, char **&argv)
{
    if (argc < 2 || strcmp(argv[1], "--verify") != 0)
        return false;
    // The program name moves up one slot before argv advances, so {prog, --verify, 4096} becomes
    // {prog, 4096} and argv[0] still names the program.
    argv[1] = argv[0];
    argc--;
    argv++;
    return true;
}

bool kept_arg(int argc, char **argv)
{
    return argc > 2 && strcmp(argv[2], "kept") == 0;
}

double cpu_seconds(const rusage &ru)
{
    auto s = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// Plain reads and writes: the iostreams would map pages of their own into
// the figure they measure.
uint64_t peak_memory_kib(const std::string &pid)
{
    char buf[4096];
    int fd = open(("/proc/" + pid + "/status").c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    // A failed read returns -1 and leaves an empty string, in which the search finds nothing, so
    // the result is 0.
    buf[n > 0 ? n : 0] = '\0';
    const char *hwm = strstr(buf, "VmHWM:");
    return hwm != nullptr ? strtoull(hwm + 6, nullptr, 10) : 0;
}

void reset_peak_memory()
{
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0)
        return;
    // Writing 5 makes Linux set the high-water mark back to the current resident size. If that
    // fails, the old peak stays.
    ssize_t ignored = write(fd, "5", 1);
    (void)ignored;
    close(fd);
}

// The parallel run reads these keys back from its children's lines and looks for verified=yes, so
// renaming one means changing it there too. With floor 6.2, wall 7.13 and transport 0.62,
// wall_per_floor is 1.15 and own_per_floor 1.05; a zero floor gives 0 for both.
Figures &add_station_head(Figures &f, int devices, uint32_t payload, bool verified, double floor, double wall,
                          double transport)
{
    return f.add("devices", static_cast<uint64_t>(devices))
        .add("payload", payload)
        .add("verified", verified ? "yes" : "NO")
        .add("floor_s", floor, 3)
        .add("wall_s", wall, 3)
        .add("wall_per_floor", floor > 0 ? wall / floor : 0, 4)
        .add("transport_s", transport, 3)
        .add("own_per_floor", floor > 0 ? (wall - transport) / floor : 0, 4);
}

}  // namespace bench
