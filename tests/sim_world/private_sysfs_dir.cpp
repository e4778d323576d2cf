// The in-process tiers' sysfs: none at all, so that a device of the host's
// never lends its serial number to a simulated one at the same port; or the
// directory a test fills with a device's attributes.
#include <string>

#include "device/sysfs_dir.h"

namespace sysfs_dir_hooks {
std::string dir;
}

const char *usb_sysfs_dir()
{
    return sysfs_dir_hooks::dir.empty() ? "/nonexistent/zimflash-sysfs" : sysfs_dir_hooks::dir.c_str();
}
