// The walk through the device's identities that every run with a device
// takes, an update or a verify or a read-out: the chosen port held, the wait
// for a device, the boot download, then a flash identity. The mode takes
// the steps in turn, since only it knows when its image is to be loaded.
#pragma once

#include <cstdint>

#include "common/usb_port.h"

// Where the walk has come and what it found on the way.
struct walk_state {
    bool has_port = false;  // every look-up is at port; else anywhere
    usb_port port;          // --port's, then the port the boot program went to
    uint32_t wait_s = 0;    // --wait's; 0 takes one look
    usb_port booted;        // where the device that took the boot program was attached
    // The checked image, handed in by the mode that loaded it: the boot
    // program comes from its front. loaded is its length, -1 before it is loaded.
    const uint8_t *image = nullptr;
    int64_t loaded = -1;
    usb_port held;     // where the device open in a flash identity is attached
    uint16_t pid = 0;  // that identity
};

// Holds port (when not null) before the first look, so that a second run for
// it says it is busy even while the device is off the bus, then waits for a
// device for up to wait_s seconds. -1 after one line when the port is busy,
// or silently after a stop by signal.
int walk_start(walk_state *w, const usb_port *port, uint32_t wait_s);

// Opens a device in boot identity at the walk's port and holds its port; from
// then on a signal stops the run at a command boundary. 1 when it is open; 0
// when there is none; -1 after one line when another process holds the port.
int walk_open_boot(walk_state *w);

// The device walk_open_boot opened takes the boot program from w->image and
// is given its second to come back; from then on the walk's port is the one
// it took the program at, so that another device's flash is never the one
// used. 0 after the download; -1 after a stop by signal.
int walk_boot(walk_state *w);

// Opens the device in flash identity at the walk's port, else in fallback
// identity, and holds its port; from then on a signal stops the run at a
// command boundary. 1 with w->pid the identity opened; 0, silently, when
// neither is there; -1 after one line when another process holds the port.
int walk_flash(walk_state *w);

// What a run says when no flash identity is found.
constexpr const char *replug_text =
    "Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!";
