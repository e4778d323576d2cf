// The read-out: zimflash --read FILE.
#pragma once

#include "cli/options.h"

// FILE refused or its room taken, the identity walk to a flash identity, then
// the flash read into FILE: 0 only when FILE is complete; -1 after the one
// line that says what failed.
int read_mode(const options &opt);
