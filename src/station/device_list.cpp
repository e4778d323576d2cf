// The listing of the attached devices, and the count the update tells when it
// took the first of several alike, as the library listed them.
#include <algorithm>
#include <cstdio>

#include "station/port_lock.h"
#include "device/usb_connection.h"
#include "station/device_choice.h"
#include "device/identities.h"

namespace {

// Gives null for a product id missing from the identities table; keep_identities uses that null as
// its filter.
const char *identity_name(uint16_t product_id)
{
    for (const identity &id : identities) {
        if (id.product_id == product_id)
            return id.name;
    }
    return nullptr;
}

// Keeps the devices in one of the three identities, in their order.
size_t keep_identities(found_device *found, size_t count)
{
    // remove_if moves the kept entries to the front, so the distance to its result is the new
    // count; entries past it must not be read.
    return static_cast<size_t>(std::remove_if(found, found + count, [](const found_device &d) {
                                   return identity_name(d.product_id) == nullptr;
                               }) -
                               found);
}

}  // namespace

int list_devices()
{
    found_device found[found_devices_max];
    int listed = flash_list(VENDOR_ID, found, found_devices_max);
    if (listed < 0)
        return -1;
    // Filtering comes before printing so that identity_name is never null where the loop below
    // hands it to %s.
    size_t count = keep_identities(found, static_cast<size_t>(listed));
    if (count == 0) {
        puts("no device found");
        return -1;
    }
    // Stable, so devices whose ports compare equal stay in the order the library gave them.
    std::stable_sort(found, found + count,
                     [](const found_device &a, const found_device &b) { return port_before(a.port, b.port); });
    for (size_t i = 0; i < count; i++) {
        char text[port_text_bytes];
        format_port(found[i].port, text);
        printf("%s %04x:%04x %s\n", text, VENDOR_ID, found[i].product_id, identity_name(found[i].product_id));
    }
    return 0;
}

int take_device(uint16_t product_id, bool tell)
{
    // The lock is taken on the port in flash_port; on failure the connection is closed here, so
    // the caller gets -1 with nothing left open.
    if (hold_port(flash_port) < 0) {
        flash_close();
        return -1;
    }
    if (!tell)
        return 0;
    found_device found[found_devices_max];
    int listed = flash_list_open(VENDOR_ID, found, found_devices_max);
    int alike = 0;
    // A negative listed skips the loop, leaving alike at 0: a failed listing costs the message,
    // not the run.
    for (int i = 0; i < listed; i++)
        alike += found[i].product_id == product_id ? 1 : 0;
    if (alike > 1) {
        char text[port_text_bytes];
        format_port(flash_port, text);
        printf("Found %d devices as %04x:%04x; updating the one at %s (choose with --port, see zimflash --list)\n",
               alike, VENDOR_ID, product_id, text);
    }
    return 0;
}
