// The walk through the device's identities that every run with a device
// takes, an update or a verify or a read-out: the chosen port held, the wait
// for a device, the boot download, then a flash identity.
#pragma once

#include <cstdint>

#include "device/usb_port.h"
#include "firmware/options.h"

// Holds --port's port before the first look, so that a second run for it
// says it is busy even while the device is off the bus, then waits as --wait
// asks. *at: the port every look-up is limited to, or null for anywhere; -1
// after one line when the port is busy, or silently after a stop by signal.
int walk_start(const options &opt, const usb_port **at);

// A device in boot identity at *at takes the boot program from the image in
// snd_buf, loaded and checked first unless *loaded says it is (its length),
// and is given its second to come back; from then on *at points to the port
// it took the program at (kept in *booted), so that another device's flash is
// never the one used. 0 when there was none, or after the download; -1 after
// one line when the image is bad or the port is held by another process, and
// after a stop by signal.
int walk_boot(const char *image_path, int64_t *loaded, uint32_t wait_s, const usb_port **at, usb_port *booted);

// Opens the device in flash identity at *at, else in fallback identity, and
// holds its port; from then on a signal stops the run at a command boundary. 1 with *pid the identity opened; 0, silently, when neither
// is there; -1 after one line when the port is held by another process.
int walk_flash(const usb_port *at, uint16_t *pid);

// The three steps above, as an update and a verify take them: 0 with the
// device open in flash or fallback identity (*pid), or -1 after one line, the
// re-plug line when no flash identity is found.
int walk_to_flash(const options &opt, const char *image_path, int64_t *loaded, uint16_t *pid);

// What a run says when no flash identity is found.
constexpr const char *replug_text =
    "Open device faild , re-plug the device use \"sudo ./zimflash  binfile\" and try again !!!";
