// The yield figures of a set of records: runs and results, durations'
// median and 95th percentile, failures by class and first-pass yield, grouped
// by any of image, station, port, failure and day. The same definitions as
// packaging/sql/zimflash_views.sql: only updates count, a day is the UTC day
// of the start, a percentile is interpolated as percentile_cont does, a unit
// is its --unit, else its USB serial, and its first run is the earliest,
// ties by run id byte by byte.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum class report_key { image, station, port, failure, day };
constexpr size_t report_key_count = 5;

// One record's fields that the figures use; "" stands for null.
struct report_run {
    std::string image, station, port, failure, day;
    std::string started;  // ISO 8601 UTC, which sorts as time does
    std::string run_id;   // for schema 1, "sha256:" and its line's digest
    std::string unit;     // --unit, else the USB serial, else ""
    std::string result;
    uint64_t duration_ms;
};

struct report_row {
    std::vector<std::string> keys;
    uint64_t runs = 0, ok = 0, failed = 0, refused = 0, interrupted = 0;
    double median_ms = 0, p95_ms = 0;
    uint64_t units = 0, passed_first = 0;
};

// The rows, in the order of their keys. With failure among the keys only
// the runs that did not end ok are counted, as by the failures' view.
std::vector<report_row> report_rows(const std::vector<report_run> &runs, const std::vector<report_key> &by);
// The interpolated percentile p (0 to 1) of sorted values.
double percentile_of(const std::vector<uint64_t> &sorted, double p);
