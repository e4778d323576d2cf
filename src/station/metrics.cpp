// The station's numbers as its runs end and its ports change, and the file
// that holds them, replaced whole at most once a second.
#include "station/metrics.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/new_file.h"
#include "common/shown_word.h"
#include "ledger/pause.h"
#include "station/station_out.h"
#include "station/metrics_text.h"

namespace {

// A scrape sees a change within a second, and a fsync a second is nothing
// to the disk.
constexpr uint64_t write_gap_ms = 1000;
// Read by node_exporter, which runs as a user of its own: whatever the
// station's umask.
constexpr mode_t metrics_file_mode = 0644;
// Rewritten this often with nothing new, so that node_textfile_mtime_seconds
// distinguishes a live station from one that stopped writing.
constexpr uint64_t heartbeat_ms = 15000;

// One line when the file cannot be written, and again only after a write
// that went through: a full disk costs the numbers, never the station.
int write_now(station_metrics *m, uint64_t now_ms)
{
    std::string text = metrics_text(*m);
    m->written_ms = now_ms;
    m->changed = false;
    new_file f;
    if (replace_file(&f, m->path, text.data(), text.size(), metrics_file_mode) == 0) {
        m->failing = false;
        return 0;
    }
    if (!m->failing) {
        std::string line =
            std::string("Cannot write --metrics ") + shown(f.refused).text + ": " + strerror(errno) + "\n";
        fflush(stdout);
        // Mid-station, through the output queue: a stalled reader never
        // holds up the station.
        out_line(line.data(), line.size());
    }
    m->failing = true;
    return -1;
}

metrics_port *port_of(station_metrics *m, const char *port, const char *label)
{
    auto [at, added] = m->port_index.try_emplace(port, m->ports.size());
    if (!added)
        return &m->ports[at->second];
    metrics_port &mp = m->ports.emplace_back();
    snprintf(mp.port, sizeof mp.port, "%s", port);
    snprintf(mp.label, sizeof mp.label, "%s", label);
    mp.state = port_metric::absent;
    return &mp;
}

void set_state(station_metrics *m, metrics_port *mp, port_metric state)
{
    if (mp == nullptr || mp->state == state)
        return;
    mp->state = state;
    m->changed = true;
}

// A port whose run has ended keeps that run's verdict while its device stays.
port_metric shown_state(port_state state, bool allowed, port_metric now)
{
    switch (state) {
    case port_state::absent:
    case port_state::left: return port_metric::absent;
    case port_state::settling: return port_metric::settling;
    case port_state::running: return port_metric::running;
    case port_state::done: return !allowed ? port_metric::ignored : now;
    }
    return now;
}

size_t bucket_of(uint32_t duration_ms)
{
    size_t i = 0;
    while (i < run_duration_bucket_count && duration_ms > run_duration_bounds_s[i] * 1000)
        i++;
    return i;
}

}  // namespace

run_result counted_result(int status, const run_report &r)
{
    if (status == 0)
        return run_result::ok;
    if (r.ended && r.result != run_result::ok)
        return r.result;
    // A second stop signal ends a run at once, before its result.
    if (status == 128 + SIGINT || status == 128 + SIGTERM || status == 128 + SIGHUP)
        return run_result::interrupted;
    return run_result::failed;
}

int metrics_begin(station_metrics *m, const char *path, const char *version, const char *image_sha256)
{
    m->path = path;
    m->version = version;
    m->image_sha256 = image_sha256;
    m->up = true;
    return path == nullptr ? 0 : write_now(m, now_ms());
}

void metrics_port_seen(station_metrics *m, const char *port, const char *label, port_state state, bool allowed)
{
    if (m->path == nullptr)
        return;
    metrics_port *mp = port_of(m, port, label);
    if (mp != nullptr)
        set_state(m, mp, shown_state(state, allowed, mp->state));
}

void metrics_run_ended(station_metrics *m, const char *port, run_result result, uint32_t duration_ms,
                       int64_t ended_unix_ms)
{
    if (m->path == nullptr)
        return;
    m->runs[static_cast<size_t>(result)]++;
    m->in_bucket[bucket_of(duration_ms)]++;
    m->duration_sum_ms += duration_ms;
    if (result == run_result::ok)
        m->last_success_unix_ms = ended_unix_ms;
    set_state(m, port_of(m, port, ""), result == run_result::ok ? port_metric::ok : port_metric::failed);
    m->changed = true;
}

void metrics_tick(station_metrics *m, uint64_t now_ms)
{
    if (m->path == nullptr)
        return;
    uint64_t since = now_ms - m->written_ms;
    if ((m->changed && since >= write_gap_ms) || since >= heartbeat_ms)
        write_now(m, now_ms);
}

void metrics_end(station_metrics *m)
{
    if (m->path == nullptr)
        return;
    m->up = false;
    write_now(m, m->written_ms);
}

int64_t unix_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
