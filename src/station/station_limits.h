// The limits that the station's labels, reports, metrics, plain lines and
// view share: the room each of them keeps for a label and for a verdict.
#pragma once

#include <cstddef>

// The longest label a --labels file may give a port.
constexpr size_t label_bytes_max = 128;
// A run's verdict, "ok 86.1 s" or "FAILED ..." with a refusal's line cut, and
// its terminator.
constexpr size_t verdict_bytes_max = 256;
