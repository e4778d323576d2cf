// The listing from the command line, the attached devices in the order of
// their ports: it opens nothing, so nothing stops it.
#include "cli/list_mode.h"

#include <algorithm>

#include "cli/run_end.h"
#include "device/identities.h"
#include "device/usb_connection.h"
#include "hold/keep_identities.h"
#include "ledger/say.h"

namespace {

// A line "PORT 05a9:PID IDENTITY" per device, sorted by port; 0, or -1 after
// "no device found".
int list_devices()
{
    found_device found[found_devices_max];
    int listed = flash_list(VENDOR_ID, found, found_devices_max);
    if (listed < 0)
        return -1;
    size_t count = keep_identities(found, static_cast<size_t>(listed));
    if (count == 0) {
        say_line("no device found");
        return -1;
    }
    std::stable_sort(found, found + count,
                     [](const found_device &a, const found_device &b) { return port_before(a.port, b.port); });
    for (size_t i = 0; i < count; i++) {
        char text[port_text_bytes];
        format_port(found[i].port, text);
        say_format("%s %04x:%04x %s\n", text, VENDOR_ID, found[i].product_id, identity_name(found[i].product_id));
    }
    return 0;
}

}  // namespace

int list_mode(const options &)
{
    return end_run(list_devices(), nullptr);
}
