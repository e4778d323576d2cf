// The version the build names (CMake's project version), the one word a
// build without it says instead, and the tool's name and version as --version
// prints them and as each record names the tool that wrote it.
#pragma once

#ifndef ZIMFLASH_VERSION
#define ZIMFLASH_VERSION "unknown"
#endif

constexpr const char *tool_version_text = "zimflash " ZIMFLASH_VERSION;
