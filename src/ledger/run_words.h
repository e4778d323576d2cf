// The fixed strings that report a run to the result record and to a front
// end reading its events alike: its phases, how it ended, and the state it left
// the device in, each decided from the run's facts and nothing else.
#pragma once

#include <cstddef>

#include "ledger/run_facts.h"

enum class run_result : uint8_t { ok, failed, refused, interrupted };
enum class device_state : uint8_t { untouched, holds_image, incomplete, unknown };
constexpr size_t run_result_count = 4;
constexpr size_t device_state_count = 4;

// ok: the run ends 0; stopped: a stop by signal ended it.
run_result result_of(bool ok, bool stopped, const run_facts &f);
device_state state_of(const run_facts &f);

// "wait", "boot", "check", "erase", "write", "read_back"; "" for none.
const char *phase_word(run_phase p);
// "ok", "failed", "refused", "interrupted".
const char *result_word(run_result r);
// "untouched", "holds_image", "incomplete", "unknown".
const char *state_word(device_state s);
// "image_refused", "no_device", "erase_failed", ... as the enum names them;
// "unclassified" for none: a failed run that noted no class.
const char *failure_word(run_failure f);
