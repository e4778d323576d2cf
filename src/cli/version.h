// The version the build names (CMake's project version), and the one word a
// build without it says instead.
#pragma once

#ifndef ZIMFLASH_VERSION
#define ZIMFLASH_VERSION "unknown"
#endif
