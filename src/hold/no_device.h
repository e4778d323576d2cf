// What the operator can do when no device could be opened: the line after
// the tool's own, naming the port asked for and what is attached, or the
// permission that was missing and how to get it.
#pragma once

#include <string>

#include "common/usb_port.h"

// After the tool's no-device line. With a device found but not let open: how
// to get the permission. Else, with asked (--port) and no device there: the
// ports that do hold one. Nothing otherwise.
void tell_no_device(const usb_port *asked);
// "1-1 (boot), 1-2 (flash)" for the attached devices in port order, "none"
// without any.
std::string attached_text();
