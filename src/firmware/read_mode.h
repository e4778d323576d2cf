// The two modes that only look at the device, from the command line to the
// device and back.
#pragma once

#include "firmware/options.h"

// The whole of --verify IMAGE and of --read FILE, walk included: 0, or -1
// after the one line that says what failed.
int run_verify(const options &opt);
int run_read(const options &opt);
