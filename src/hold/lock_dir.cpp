// The lock directory of the tool as installed: the system's directory for the
// tool's lock files, shared by every process on the host. Under /run, where
// only root makes anything, so that no other user can have put a directory of
// his own there first; never taken from the environment, which a caller of a
// root run would choose.
#include "hold/lock_dir.h"

const char *lock_dir()
{
    return "/run/zimflash";
}
