// The line that says why no device was opened and what to do about it.
#include "hold/no_device.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "device/identities.h"
#include "ledger/run_facts.h"
#include "ledger/say.h"
#include "device/usb_connection.h"
#include "hold/keep_identities.h"

namespace {

// The attached devices in the three identities, in port order.
size_t list_attached(found_device (&found)[found_devices_max])
{
    int listed = flash_list(VENDOR_ID, found, found_devices_max);
    // A failed listing (negative) counts as no devices, so callers then print "none" rather than
    // an error.
    size_t count = listed > 0 ? keep_identities(found, static_cast<size_t>(listed)) : 0;
    // Stable, so devices whose ports compare equal stay in the library's order.
    std::stable_sort(found, found + count,
                     [](const found_device &a, const found_device &b) { return port_before(a.port, b.port); });
    return count;
}

std::string attached_text(const found_device *found, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; i++) {
        char port[port_text_bytes];
        format_port(found[i].port, port);
        // The list must have been through keep_identities: identity_name is null for any other
        // product id, and appending null to a string is undefined.
        text += (i > 0 ? ", " : "") + std::string(port) + " (" + identity_name(found[i].product_id) + ")";
    }
    return count > 0 ? text : "none";
}

}  // namespace

std::string attached_text()
{
    found_device found[found_devices_max];
    size_t count = list_attached(found);
    return attached_text(found, count);
}

void tell_no_device(const usb_port *asked)
{
    char port[port_text_bytes];
    // Checked first, with or without a port asked for: a device was found, so saying none is there
    // would mislead.
    if (facts().open_denied) {
        format_port(facts().denied_at, port);
        say_format("No permission to open the device at %s: run zimflash as root, or install its udev rule "
                   "(60-zimflash.rules) and add the user to the plugdev group\n",
                   port);
        return;
    }
    if (asked == nullptr)
        return;
    found_device found[found_devices_max];
    size_t count = list_attached(found);
    // The list is fresh, so a device may be at the asked port by now, and the line below would be
    // false. Asked for 1-2 with only 1-1 attached in boot, it ends "attached: 1-1 (boot)".
    if (std::any_of(found, found + count, [&](const found_device &d) { return same_port(d.port, *asked); }))
        return;
    format_port(*asked, port);
    say_format("No device at port %s; attached: %s\n", port, attached_text(found, count).c_str());
}
