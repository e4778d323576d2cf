// One process per device: a process holds the port of the device it updates
// from before its first transfer until it exits, across the device's
// re-enumeration, so that a second process for the same port refuses.
#pragma once

#include "common/usb_port.h"

// Holds the port, or returns -1 after one line: the port is busy, or it
// cannot be locked (the directory is missing and the run is not root's, is
// not root's own, or others may write it; the lock path is no regular file).
// A run as root makes the directory when it is missing. Holding the port
// held already does nothing; holding another gives the first one up.
int hold_port(const usb_port &port);
// Gives the port up; exiting does the same.
void release_port();
