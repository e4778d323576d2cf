// The figures of zimflash report, worked out in memory over the runs read.
#include "cli/report_figures.h"

#include <algorithm>
#include <tuple>

namespace {

// The reference points into the run itself, so it is good only while that run lives.
const std::string &field(const report_run &r, report_key k)
{
    switch (k) {
    case report_key::image: return r.image;
    case report_key::station: return r.station;
    case report_key::port: return r.port;
    case report_key::failure: return r.failure;
    case report_key::day: return r.day;
    }
    return r.image;
}

// The values stand in the order of by, and as a map key they compare from the left, so rows sort
// by the first key asked for, then the second.
std::vector<std::string> keys_of(const report_run &r, const std::vector<report_key> &by)
{
    std::vector<std::string> keys;
    keys.reserve(by.size());
    for (report_key k : by)
        keys.push_back(field(r, k));
    return keys;
}

bool counted(const report_run &r, bool by_failure)
{
    return !by_failure || r.result != "ok";
}

// Each unit's first run: the earliest start, then the smaller run id.
std::map<std::string, const report_run *> first_runs(const std::vector<report_run> &runs)
{
    std::map<std::string, const report_run *> first;
    for (const report_run &r : runs) {
        // Runs with no unit cannot be told apart, and under "" they would all pass for one unit.
        if (r.unit.empty())
            continue;
        auto it = first.find(r.unit);
        if (it == first.end())
            first.emplace(r.unit, &r);
        else if (std::tie(r.started, r.run_id) < std::tie(it->second->started, it->second->run_id))
            it->second = &r;
    }
    return first;
}

}  // namespace

// Takes values already sorted upwards. For 10, 20, 30, 40 and p 0.5 the position is 1.5, between
// 20 and 30, which gives 20 + 0.5 * 10 = 25.
double percentile_of(const std::vector<uint64_t> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    double pos = p * static_cast<double>(sorted.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    // At the last value, as with p 1 or a single value, there is no next one to read.
    size_t hi = std::min(lo + 1, sorted.size() - 1);
    double lo_v = static_cast<double>(sorted[lo]);
    return lo_v + (pos - static_cast<double>(lo)) * (static_cast<double>(sorted[hi]) - lo_v);
}

std::vector<report_row> report_rows(const std::vector<report_run> &runs, const std::vector<report_key> &by)
{
    bool by_failure = std::find(by.begin(), by.end(), report_key::failure) != by.end();
    std::map<std::vector<std::string>, report_row> rows;
    std::map<std::vector<std::string>, std::vector<uint64_t>> durations;
    for (const report_run &r : runs) {
        if (!counted(r, by_failure))
            continue;
        std::vector<std::string> keys = keys_of(r, by);
        report_row &row = rows[keys];
        row.runs++;
        row.ok += r.result == "ok";
        row.failed += r.result == "failed";
        row.refused += r.result == "refused";
        row.interrupted += r.result == "interrupted";
        durations[keys].push_back(r.duration_ms);
    }
    // First runs are picked from all the runs before the filter: with failure among the keys, a
    // unit that first ended ok and failed later adds to no row's units.
    for (const auto &[unit, r] : first_runs(runs)) {
        if (!counted(*r, by_failure))
            continue;
        // The loop above counted this same run, so its row exists already and no row without runs
        // is made here.
        report_row &row = rows[keys_of(*r, by)];
        row.units++;
        row.passed_first += r->result == "ok";
    }
    std::vector<report_row> out;
    for (auto &[keys, row] : rows) {
        std::vector<uint64_t> &d = durations[keys];
        std::sort(d.begin(), d.end());
        row.keys = keys;
        row.median_ms = percentile_of(d, 0.5);
        row.p95_ms = percentile_of(d, 0.95);
        out.push_back(row);
    }
    return out;
}
