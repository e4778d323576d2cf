// A port's lock held on a file that is no longer in the lock directory.
#pragma once

#include <sys/types.h>

// Whether another process holds an flock on a file that was at path (an
// absolute path) and has been unlinked since: someone who may clean the lock
// directory removed it while a run held it. own_dev and own_ino name this
// run's own lock file, never counted. False when the system cannot tell
// (no /proc, or the holder's descriptors are not this user's to read).
bool lock_held_unlinked(const char *path, dev_t own_dev, ino_t own_ino);
