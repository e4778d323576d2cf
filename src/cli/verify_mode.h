// The verify: zimflash --verify IMAGE.
#pragma once

#include "cli/options.h"

// The image checked, the identity walk, then the flash read and compared: 0
// only when all of it matches; -1 after the one line that says what failed.
int verify_mode(const options &opt);
