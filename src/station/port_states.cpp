// The per-port states of a station: absent, settling, running, done, left.
#include "station/port_states.h"

namespace {

port_action appeared(port_track *t, bool allowed, uint32_t settle, uint64_t now_ms)
{
    if (!allowed) {
        t->state = port_state::done;
        return port_action::ignore;
    }
    t->since_ms = now_ms;
    t->state = settle == 0 ? port_state::running : port_state::settling;
    return settle == 0 ? port_action::start : port_action::none;
}

}  // namespace

port_action port_step(port_track *t, port_event e, bool allowed, uint32_t settle, uint64_t now_ms)
{
    switch (t->state) {
    case port_state::absent:
    case port_state::left:
        if (e != port_event::seen && e != port_event::seen_anew)
            return port_action::none;
        return appeared(t, allowed, settle, now_ms);
    case port_state::settling:
        if (e == port_event::not_seen)
            t->state = port_state::absent;
        // The device it settled on was only passing: the new one settles afresh.
        if (e == port_event::seen_anew)
            t->since_ms = now_ms;
        if (e != port_event::seen || now_ms - t->since_ms < settle)
            return port_action::none;
        t->state = port_state::running;
        return port_action::start;
    case port_state::running:
        // The device drops off the bus for its re-enumeration: only the
        // run's end counts here.
        if (e == port_event::child_ended)
            t->state = port_state::done;
        return port_action::none;
    case port_state::done:
        // A unit swapped between two looks never shows the port empty.
        if (e == port_event::seen_anew)
            return appeared(t, allowed, settle, now_ms);
        if (e == port_event::not_seen)
            t->state = port_state::left;
        return port_action::none;
    }
    return port_action::none;
}
