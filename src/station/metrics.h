// The station's numbers for a fleet: Prometheus text exposition in the file
// of --metrics, which node_exporter's textfile collector reads on each scrape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger/run_words.h"
#include "common/usb_port.h"
#include "station/port_set.h"
#include "station/port_states.h"
#include "station/run_report.h"
#include "station/station_limits.h"

// A port as the numbers show it, one of these at a time: a refused or an
// interrupted run leaves it failed.
enum class port_metric : uint8_t { absent, settling, running, ok, failed, ignored };
constexpr size_t port_metric_count = 6;

// The histogram's upper bounds: a run takes from about a second (a refusal)
// to 86 s (the largest image), closest around a whole update.
constexpr double run_duration_bounds_s[] = {1, 2, 5, 10, 20, 30, 45, 60, 75, 90, 105, 120};
constexpr size_t run_duration_bucket_count = std::size(run_duration_bounds_s);

struct metrics_port {
    char port[port_text_bytes];
    char label[label_bytes_max + 1];
    port_metric state;
};

struct station_metrics {
    const char *path = nullptr;  // null: no --metrics, and every call does nothing
    const char *version = "";
    const char *image_sha256 = "";
    const char *signature_key_id = "";  // the key that signed the image; "" when none was asked for
    bool up = true;
    uint64_t runs[run_result_count] = {};                    // by run_result
    int64_t last_success_unix_ms = 0;                        // 0: none yet
    uint64_t in_bucket[run_duration_bucket_count + 1] = {};  // per bucket, the last past 120 s
    uint64_t duration_sum_ms = 0;
    // Every port the station holds, as many as it takes, in the order seen;
    // found by its name through the index.
    std::vector<metrics_port> ports;
    std::unordered_map<std::string, size_t> port_index;
    bool changed = false;  // since the file was last written
    uint64_t written_ms = 0;
    bool failing = false;  // the last write failed, and said so
};

// How a run that ended with status (as a shell sees it) is counted: by the
// result it reported in its events, the record's own value (refused: before
// any flash command reached a device; interrupted: a stop by signal); status
// 0 is ok whatever it reported; a run that reported none (killed at once) by
// its status alone.
run_result counted_result(int status, const run_report &r);

// Starts the numbers for FILE and writes them at once, so that a FILE that
// cannot be written is refused before any USB: 0, or -1 after one line.
int metrics_begin(station_metrics *m, const char *path, const char *version, const char *image_sha256);
// A look moved the port to state (allowed: --ports lets it be updated).
void metrics_port_seen(station_metrics *m, const char *port, const char *label, port_state state, bool allowed);
void metrics_run_ended(station_metrics *m, const char *port, run_result result, uint32_t duration_ms,
                       int64_t ended_unix_ms);
// At every turn of the station's loop: writes FILE at most once a second
// while anything changes, and every heartbeat otherwise, so that its mtime
// shows a fleet that the station is alive.
void metrics_tick(station_metrics *m, uint64_t now_ms);
// The station ends: the last write, with zimflash_station_up 0.
void metrics_end(station_metrics *m);

// The wall clock, for the time of a success.
int64_t unix_now_ms();
