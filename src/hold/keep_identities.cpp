// The listing of the attached devices, in the order of their ports.
#include "hold/keep_identities.h"

#include <algorithm>
#include <cstdio>

#include "device/identities.h"
#include "ledger/say.h"
#include "device/usb_connection.h"

size_t keep_identities(found_device *found, size_t count)
{
    return static_cast<size_t>(std::remove_if(found, found + count, [](const found_device &d) {
                                   return identity_name(d.product_id) == nullptr;
                               }) -
                               found);
}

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
