// --labels FILE: a name per port ("1-4.2 slot-3"), shown wherever the port
// is and given to the port's run as --label.
#pragma once

#include <cstddef>

#include "common/usb_port.h"
#include "station/port_set.h"
#include "station/station_limits.h"

struct port_label {
    usb_port port;
    char label[label_bytes_max + 1];
};

struct label_table {
    size_t count = 0;
    port_label entries[station_ports_max];
};

// Reads lines of PORT LABEL, blank lines and "#" comments skipped; with path
// null, no labels. 0, or -1 after one line: the file cannot be read or is
// not a regular file, a line is not PORT LABEL or holds a NUL byte, a port
// is labelled twice, a label is too long.
int read_labels(const char *path, label_table *table);
// The port's label, or "".
const char *label_of(const label_table &table, const usb_port &port);
