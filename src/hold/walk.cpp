// The identity walk shared by the update and the modes that only read.
#include "hold/walk.h"

#include <iterator>

#include "device/boot_download.h"
#include "device/identities.h"
#include "ledger/pause.h"
#include "ledger/run_events.h"
#include "ledger/run_facts.h"
#include "device/stop.h"
#include "device/usb_connection.h"
#include "hold/device_choice.h"
#include "hold/device_wait.h"
#include "hold/port_lock.h"
#include "process/stop_signals.h"

namespace {

// After the start request the device drops off the bus and enumerates again
// in a flash identity; this is how long it is given.
constexpr uint32_t reenumerate_wait_ms = 1000;

constexpr uint16_t all_pids[] = {BOOT_PID, FLASH_PID, FALLBACK_PID};

const usb_port *at(const walk_state *w)
{
    return w->has_port ? &w->port : nullptr;
}

// Without a port given or followed, the run says which of several alike it took.
int open_and_take(const walk_state *w, uint16_t pid, usb_port *opened)
{
    if (flash_open_at(VENDOR_ID, pid, at(w), opened) != 0)
        return 0;
    if (take_device(*opened, pid, !w->has_port) < 0)
        return -1;
    stop_on_signals();
    return 1;
}

}  // namespace

int walk_start(walk_state *w, const usb_port *port, uint32_t wait_s)
{
    w->has_port = port != nullptr;
    if (port != nullptr)
        w->port = *port;
    w->wait_s = wait_s;
    if (w->has_port && hold_port(w->port) < 0)
        return -1;
    facts_enter_phase(run_phase::wait);
    if (wait_s != 0)
        wait_for_device(all_pids, std::size(all_pids), at(w), wait_s);
    facts_enter_phase(run_phase::none);
    return stop_signal() != 0 ? -1 : 0;
}

int walk_open_boot(walk_state *w)
{
    int found = open_and_take(w, BOOT_PID, &w->booted);
    if (found > 0) {
        facts_enter_phase(run_phase::boot);
        event_phase(run_phase::boot);
    }
    return found;
}

int walk_boot(walk_state *w)
{
    int ret = boot_write_image(w->image, static_cast<uint32_t>(w->loaded));
    flash_close();
    if (ret < 0)
        return -1;
    pause_ms(reenumerate_wait_ms);
    // A library without sysfs knows no port to follow (no levels).
    if (w->booted.levels != 0) {
        w->has_port = true;
        w->port = w->booted;
    }
    if (w->wait_s != 0 && stop_signal() == 0)
        wait_for_return(at(w), w->wait_s);
    facts_enter_phase(run_phase::none);
    return stop_signal() != 0 ? -1 : 0;
}

int walk_flash(walk_state *w)
{
    for (uint16_t id : flash_identities) {
        int found = open_and_take(w, id, &w->held);
        if (found > 0)
            w->pid = id;
        if (found != 0)
            return found;
    }
    return 0;
}
