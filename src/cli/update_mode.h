// The update: zimflash IMAGE.
#pragma once

#include "cli/options.h"

// The identity walk, then the update on whichever flash identity it found:
// 0 only when the image was written, read back and verified; -1 after the
// one line that says what failed.
int update_mode(const options &opt);
