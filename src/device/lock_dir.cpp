// The system's directory for lock files, shared by every process on the host.
#include "device/port_lock.h"

const char *lock_dir()
{
    return "/run/lock";
}
