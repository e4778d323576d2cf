// The ports a station may update: --ports LIST, or every port.
#pragma once

#include <cstddef>

#include "device/usb_connection.h"
#include "common/usb_port.h"

// As many ports as a station lists devices.
constexpr size_t station_ports_max = found_devices_max;

struct port_set {
    bool every = true;  // no --ports: any port
    size_t count = 0;
    usb_port ports[station_ports_max];
};

// Reads a comma-separated list of ports, each as --port takes it, none
// twice; with list null, every port. 0, or -1 after one line.
int parse_port_set(const char *list, port_set *set);
bool port_allowed(const port_set &set, const usb_port &port);
