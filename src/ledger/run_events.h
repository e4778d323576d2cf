// What a run shows of its progress, reported as events to whoever listens (a
// front end reading --progress-fd), at the same points where the operator's
// progress lines are printed. Plain calls from every layer; the listener,
// installed from the top, decides what the events become.
#pragma once

#include "ledger/run_facts.h"

enum class event_kind : uint8_t { phase, percent };

struct run_event {
    event_kind kind;
    run_phase phase;
    int percent;  // 0..100 within the phase; -1 with a phase event
};

using event_sink = void (*)(const run_event &e);

// Where the events go from now on; null: nowhere. Forgets the last run's.
void events_to(event_sink sink);
// A phase shown: reported when it differs from the one under way, which it
// replaces, its percent not yet known.
void event_phase(run_phase p);
// A step of the phase under way: reported when the percent moves.
void event_percent(int percent);
// The run failed at the phase and percent reported last: the cleanup after it,
// which shows steps of its own, does not move the point.
void event_failed_here();

struct event_point {
    run_phase phase;  // none: no phase was shown
    int percent;      // -1: the phase showed none
};
// Where the run failed, once marked; else where it was last reported to be.
event_point event_failure_point();
