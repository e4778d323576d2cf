// Where a device is attached, as Linux names it in sysfs: the bus, then the
// port on each hub from the root down ("1-4.2"). It stays the same when the
// device re-enumerates with a new address and product id.
#pragma once

#include <cstddef>
#include <cstdint>

// USB allows at most seven tiers below the root hub.
constexpr size_t port_levels_max = 7;
// "255-255.255.255.255.255.255.255" and its terminator.
constexpr size_t port_text_bytes = 32;

struct usb_port {
    uint8_t bus = 0;
    uint8_t levels = 0;  // 0: the library could not report the chain
    uint8_t numbers[port_levels_max] = {};
};

// Reads BUS-PORT[.PORT]... in decimal, each number 1-255, one to seven ports;
// 0 on success, -1 (silently) for anything else.
int parse_port(const char *text, usb_port *port);
// Writes the port as parse_port reads it; a port of unknown chain as "BUS-?".
void format_port(const usb_port &port, char (&text)[port_text_bytes]);
bool same_port(const usb_port &a, const usb_port &b);
// Bus first, then the ports numerically, a hub before the devices behind it.
bool port_before(const usb_port &a, const usb_port &b);
