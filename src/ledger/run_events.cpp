// The events of a run: the phase and percent under way, passed on as they
// move, and the point where the run failed.
#include "ledger/run_events.h"

namespace {

struct event_state {
    event_sink sink = nullptr;
    event_point now = {run_phase::none, -1};
    event_point failed = {run_phase::none, -1};
    bool failure_marked = false;
};

event_state events;

void tell(event_kind kind)
{
    if (events.sink != nullptr)
        events.sink(run_event{kind, events.now.phase, events.now.percent});
}

}  // namespace

void events_to(event_sink sink)
{
    events = event_state{};
    events.sink = sink;
}

void event_phase(run_phase p)
{
    if (p == events.now.phase)
        return;
    events.now = {p, -1};
    tell(event_kind::phase);
}

void event_percent(int percent)
{
    if (percent == events.now.percent)
        return;
    events.now.percent = percent;
    tell(event_kind::percent);
}

void event_failed_here()
{
    if (events.failure_marked)
        return;
    events.failed = events.now;
    events.failure_marked = true;
}

event_point event_failure_point()
{
    return events.failure_marked ? events.failed : events.now;
}
