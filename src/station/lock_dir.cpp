// The lock directory of the tool as installed: the system's, shared by every
// process on the host.
#include "station/lock_dir.h"

const char *lock_dir()
{
    return "/run/lock";
}
