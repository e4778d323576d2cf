// A run's verdict from its exit status and its result event, never from a
// line it printed: "ok 86.1 s", "FAILED in erase at 33%: device left
// incomplete", "FAILED: interrupted, the flash is incomplete".
#include "station/run_verdict.h"

#include <cstdio>
#include <cstring>

#include "ledger/run_words.h"

namespace {

// What the flash holds after a run, said of the device a failure left, and
// of the flash a stop left.
struct state_phrase {
    const char *left;
    const char *flash;
};

constexpr state_phrase state_phrases[device_state_count] = {
    {"device left untouched", "the flash is untouched"},
    {"device left holding the image", "the flash holds the image"},
    {"device left incomplete", "the flash is incomplete"},
    {"device left in an unknown state", "the flash is in an unknown state"},
};

const state_phrase &phrase_of(device_state s)
{
    return state_phrases[static_cast<size_t>(s)];
}

// Where the run failed: " in erase at 33%", " in check", or nothing.
void failed_where(const run_report &r, char *out, size_t out_bytes)
{
    out[0] = '\0';
    if (r.failed_phase[0] != '\0' && r.failed_percent >= 0)
        snprintf(out, out_bytes, " in %s at %d%%", r.failed_phase, r.failed_percent);
    else if (r.failed_phase[0] != '\0')
        snprintf(out, out_bytes, " in %s", r.failed_phase);
}

// A run that failed at no phase, yet with a message of its own, failed after
// the device's part: its record was not written, and its line says so and
// what the device holds. Any other failure at no phase is reported only by
// the result's own value, "failed".
bool told_in_its_words(const run_report &r)
{
    return r.failed_phase[0] == '\0' && r.failure[0] != '\0' && strcmp(r.failure, result_word(run_result::failed)) != 0;
}

struct signal_text {
    char text[24];
};

// "SIGKILL", as kill -l names it; "signal 40" for one without a name.
signal_text signal_name(int sig)
{
    signal_text t;
    const char *abbrev = sigabbrev_np(sig);
    if (abbrev != nullptr)
        snprintf(t.text, sizeof t.text, "SIG%s", abbrev);
    else
        snprintf(t.text, sizeof t.text, "signal %d", sig);
    return t;
}

}  // namespace

run_outcome run_verdict(int status, const run_report &r, uint32_t elapsed_ms, char *verdict, size_t verdict_bytes)
{
    if (status == 0) {
        snprintf(verdict, verdict_bytes, "ok %.1f s", elapsed_ms / 1000.0);
        return run_outcome::ok;
    }
    if (!r.ended || r.result == run_result::ok) {
        snprintf(verdict, verdict_bytes, "FAILED: the run ended with status %d", status);
        return run_outcome::failed;
    }
    if (r.result == run_result::refused && r.busy) {
        snprintf(verdict, verdict_bytes, "busy: another zimflash holds the port");
        return run_outcome::busy;
    }
    if (r.result == run_result::refused) {
        snprintf(verdict, verdict_bytes, "FAILED: %s", r.failure[0] != '\0' ? r.failure : "refused");
    } else if (r.result == run_result::interrupted) {
        snprintf(verdict, verdict_bytes, "FAILED: interrupted, %s", phrase_of(r.state).flash);
    } else if (told_in_its_words(r)) {
        snprintf(verdict, verdict_bytes, "FAILED: %s", r.failure);
    } else {
        char where[40];
        failed_where(r, where, sizeof where);
        snprintf(verdict, verdict_bytes, "FAILED%s: %s", where, phrase_of(r.state).left);
    }
    return run_outcome::failed;
}

run_outcome end_verdict(const run_end &end, const run_report &r, uint32_t elapsed_ms, char *verdict,
                        size_t verdict_bytes)
{
    if (end.kind == end_kind::unknown) {
        snprintf(verdict, verdict_bytes, "FAILED: the run's status is unknown");
        return run_outcome::failed;
    }
    if (end.kind == end_kind::killed && !r.ended) {
        snprintf(verdict, verdict_bytes, "FAILED: the run was killed by %s", signal_name(end.code).text);
        return run_outcome::failed;
    }
    return run_verdict(shell_status(end), r, elapsed_ms, verdict, verdict_bytes);
}
