// Reading a run's events: each line one JSON object, parsed by nlohmann-json
// without exceptions; a line that is no event of the tool's changes nothing.
#include "station/run_report.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using json = nlohmann::json;

// The phases as a row names them: the read-back with a hyphen, as an
// operator reads it.
constexpr const char *row_phases[run_phase_count] = {"", "wait", "boot", "check", "erase", "write", "read-back"};

const char *text_at(const json &e, const char *key)
{
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get_ref<const std::string &>().c_str() : "";
}

// A percent 0..100, or -1 for none or anything else.
int percent_at(const json &e)
{
    auto it = e.find("percent");
    if (it == e.end() || !it->is_number_integer())
        return -1;
    int64_t p = it->get<int64_t>();
    return p >= 0 && p <= 100 ? static_cast<int>(p) : -1;
}

// The index of word among count names, or -1.
template <class Word>
int index_of(const char *word, size_t count, Word word_of)
{
    for (size_t i = 0; i < count; i++) {
        if (strcmp(word_of(i), word) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

const char *row_phase_at(const json &e)
{
    int i =
        index_of(text_at(e, "phase"), run_phase_count, [](size_t i) { return phase_word(static_cast<run_phase>(i)); });
    return i >= 0 ? row_phases[i] : "";
}

void take_result(run_report *r, const json &e)
{
    int result = index_of(text_at(e, "result"), run_result_count,
                          [](size_t i) { return result_word(static_cast<run_result>(i)); });
    int state = index_of(text_at(e, "device_state"), device_state_count,
                         [](size_t i) { return state_word(static_cast<device_state>(i)); });
    r->ended = true;
    r->result = result >= 0 ? static_cast<run_result>(result) : run_result::failed;
    r->state = state >= 0 ? static_cast<device_state>(state) : device_state::unknown;
    r->failed_phase = row_phase_at(e);
    r->failed_percent = percent_at(e);
    snprintf(r->failure, sizeof r->failure, "%s", text_at(e, "failure"));
    r->busy = strcmp(text_at(e, "reason"), failure_word(run_failure::port_busy)) == 0;
}

// One event; true when it moved the phase or the percent.
bool take_event(run_report *r, const json &e)
{
    if (!e.is_object())
        return false;
    const char *kind = text_at(e, "event");
    if (strcmp(kind, "result") == 0) {
        take_result(r, e);
        return false;
    }
    bool phase = strcmp(kind, "phase") == 0;
    if (!phase && strcmp(kind, "percent") != 0)
        return false;
    const char *now = row_phase_at(e);
    int percent = phase ? -1 : percent_at(e);
    if (now[0] == '\0' || (!phase && percent < 0))
        return false;
    bool stepped = now != r->phase || percent != r->percent;
    r->phase = now;
    r->percent = percent;
    return stepped;
}

}  // namespace

size_t read_report(run_report *r, const char *bytes, size_t n, bool *stepped)
{
    *stepped = false;
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] != '\n') {
            if (r->line_len < sizeof r->line)
                r->line[r->line_len++] = bytes[i];
            else
                r->line_over = true;
            continue;
        }
        if (!r->line_over)
            *stepped = take_event(r, json::parse(r->line, r->line + r->line_len, nullptr, false));
        r->line_len = 0;
        r->line_over = false;
        return i + 1;
    }
    return n;
}
