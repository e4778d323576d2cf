// The system's directory for lock files, shared by every process on the host.
#include "station/port_lock.h"

const char *lock_dir()
{
    return "/run/lock";
}
