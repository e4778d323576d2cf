// Waiting for a device: before the first look, and after the boot download
// for the device to come back at its port.
#include "hold/device_wait.h"

#include <cstdio>
#include <iterator>

#include "device/identities.h"
#include "ledger/pause.h"
#include "ledger/run_events.h"
#include "ledger/say.h"
#include "device/stop.h"
#include "device/usb_connection.h"

namespace {

// Ten looks a second: each look is a fresh library context and a device
// list, descriptors only, and an operator sees no lag.
constexpr uint32_t wait_poll_ms = 100;

// 1 when a device in one of the identities is listed at *at, 0 when none is,
// -1 when the library cannot start (after its line).
int present(const uint16_t *pids, size_t pid_count, const usb_port *at)
{
    found_device found[found_devices_max];
    int listed = flash_list(VENDOR_ID, found, found_devices_max);
    if (listed < 0)
        return -1;
    for (int i = 0; i < listed; i++) {
        for (size_t p = 0; p < pid_count; p++) {
            if (found[i].product_id == pids[p] && (at == nullptr || same_port(found[i].port, *at)))
                return 1;
        }
    }
    return 0;
}

// Up to wait_s x 10 looks, 100 ms apart: 3600 s at the most. A stop by
// signal ends the wait at once; the walk then ends by it.
void poll_until_present(const uint16_t *pids, size_t pid_count, const usb_port *at, uint32_t wait_s)
{
    uint32_t looks = wait_s * (1000 / wait_poll_ms);
    for (uint32_t i = 0; i < looks && stop_signal() == 0; i++) {
        pause_ms(wait_poll_ms);
        if (stop_signal() == 0 && present(pids, pid_count, at) != 0)
            return;
    }
}

// One look; when the device is not there, one line saying how long the tool
// waits and for what, then the looks until it is.
void wait_until_present(const uint16_t *pids, size_t pid_count, const usb_port *at, uint32_t wait_s, const char *what)
{
    // After a stop by signal there is nothing to wait for, nor to say so.
    if (present(pids, pid_count, at) != 0 || stop_signal() != 0)
        return;
    char text[port_text_bytes] = "";
    if (at != nullptr)
        format_port(*at, text);
    say_progress("Waiting up to %u s for %s%s%s ...\n", wait_s, what, at != nullptr ? " at " : "", text);
    event_phase(run_phase::wait);
    poll_until_present(pids, pid_count, at, wait_s);
}

}  // namespace

void wait_for_device(const uint16_t *pids, size_t pid_count, const usb_port *at, uint32_t wait_s)
{
    wait_until_present(pids, pid_count, at, wait_s, "a device");
}

void wait_for_return(const usb_port *at, uint32_t wait_s)
{
    wait_until_present(flash_identities, std::size(flash_identities), at, wait_s, "the device to come back");
}
