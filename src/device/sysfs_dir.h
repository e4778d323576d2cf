// Where sysfs lists the USB devices by port; in a file of its own, since the
// in-process tests link a directory of their own in its place.
#pragma once

const char *usb_sysfs_dir();
