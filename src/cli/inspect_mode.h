// --inspect: what an image file holds and whether an update would take it,
// with no device and no root.
#pragma once

#include "cli/options.h"

// 0 when an update would take the image (and, with --pubkey, its signature);
// -1 otherwise.
int inspect_mode(const options &opt);
