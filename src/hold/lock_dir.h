// Where the port locks live; in a file of its own, since the in-process tests
// link a directory of their own in its place.
#pragma once

const char *lock_dir();
