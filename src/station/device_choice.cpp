// The choice among several devices alike: the tool takes the library's first,
// holds its port, and says which it took, as the library listed them.
#include "station/device_choice.h"

#include <cstdio>

#include "device/identities.h"
#include "device/usb_connection.h"
#include "station/port_lock.h"

int take_device(const usb_port &port, uint16_t product_id, bool tell)
{
    if (hold_port(port) < 0) {
        flash_close();
        return -1;
    }
    if (!tell)
        return 0;
    found_device found[found_devices_max];
    int listed = flash_list_open(VENDOR_ID, found, found_devices_max);
    int alike = 0;
    for (int i = 0; i < listed; i++)
        alike += found[i].product_id == product_id ? 1 : 0;
    if (alike > 1) {
        char text[port_text_bytes];
        format_port(port, text);
        printf("Found %d devices as %04x:%04x; updating the one at %s (choose with --port, see zimflash --list)\n",
               alike, VENDOR_ID, product_id, text);
    }
    return 0;
}
