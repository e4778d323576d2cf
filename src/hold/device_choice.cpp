// The choice among several devices attached: the tool takes the library's
// first of the identity the walk reaches first, holds its port, and says
// which it took.
#include "hold/device_choice.h"

#include <algorithm>
#include <cstdio>

#include "device/identities.h"
#include "ledger/say.h"
#include "device/usb_connection.h"
#include "hold/keep_identities.h"
#include "hold/port_lock.h"

namespace {

// With several devices attached, the one just opened is named in one line:
// the first of its identity the library lists, of the identity the walk takes
// first (boot, flash, fallback), and the one the walk then follows.
void tell_choice(const usb_port &port, uint16_t product_id)
{
    found_device found[found_devices_max];
    int listed = flash_list_open(VENDOR_ID, found, found_devices_max);
    size_t count = listed > 0 ? keep_identities(found, static_cast<size_t>(listed)) : 0;
    if (count < 2)
        return;
    auto alike = std::count_if(found, found + count, [&](const found_device &d) { return d.product_id == product_id; });
    char text[port_text_bytes];
    format_port(port, text);
    if (static_cast<size_t>(alike) == count)
        say_format("Found %d devices as %04x:%04x; updating the one at %s (choose with --port, see zimflash --list)\n",
                   static_cast<int>(count), VENDOR_ID, product_id, text);
    else
        say_format(
            "Found %d devices in different identities; updating the one at %s in %s identity (choose with --port, see zimflash --list)\n",
            static_cast<int>(count), text, identity_name(product_id));
}

}  // namespace

int take_device(const usb_port &port, uint16_t product_id, bool tell)
{
    if (hold_port(port) < 0) {
        flash_close();
        return -1;
    }
    if (tell)
        tell_choice(port, product_id);
    return 0;
}
