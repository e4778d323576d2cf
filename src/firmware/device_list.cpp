// The listing of the attached devices, and the line the update prints when it
// took one of several without --port.
#include <algorithm>
#include <cstdio>

#include "device/port_lock.h"
#include "device/usb_connection.h"
#include "firmware/device_choice.h"
#include "firmware/identities.h"

namespace {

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
    return static_cast<size_t>(std::remove_if(found, found + count, [](const found_device &d) {
                                   return identity_name(d.product_id) == nullptr;
                               }) -
                               found);
}

// With several devices attached, the one just opened is named in one line:
// the first of its identity the library lists, of the identity the walk takes
// first (boot, flash, fallback), and the one the walk then follows.
void tell_choice(uint16_t product_id)
{
    found_device found[found_devices_max];
    int listed = flash_list_open(VENDOR_ID, found, found_devices_max);
    size_t count = listed > 0 ? keep_identities(found, static_cast<size_t>(listed)) : 0;
    if (count < 2)
        return;
    auto alike =
        std::count_if(found, found + count, [&](const found_device &d) { return d.product_id == product_id; });
    char text[port_text_bytes];
    format_port(flash_port, text);
    if (static_cast<size_t>(alike) == count)
        printf("Found %d devices as %04x:%04x; updating the one at %s (choose with --port, see zimflash --list)\n",
               static_cast<int>(count), VENDOR_ID, product_id, text);
    else
        printf(
            "Found %d devices in different identities; updating the one at %s in %s identity (choose with --port, see zimflash --list)\n",
            static_cast<int>(count), text, identity_name(product_id));
}

}  // namespace

int list_devices()
{
    found_device found[found_devices_max];
    int listed = flash_list(VENDOR_ID, found, found_devices_max);
    if (listed < 0)
        return -1;
    size_t count = keep_identities(found, static_cast<size_t>(listed));
    if (count == 0) {
        puts("no device found");
        return -1;
    }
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
    if (hold_port(flash_port) < 0) {
        flash_close();
        return -1;
    }
    if (tell)
        tell_choice(product_id);
    return 0;
}
