// The kernel's list of USB devices, one directory per device named by its
// port ("1-4.2"), each with the attributes the kernel read at enumeration.
#include "device/sysfs_dir.h"

const char *usb_sysfs_dir()
{
    return "/sys/bus/usb/devices";
}
