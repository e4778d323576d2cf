// The result record: one JSON line per run appended to --result's FILE, for
// a production line to file per unit: what was done, how long it took, and
// the state the device was left in, derived from what the tool sent and read.
#pragma once

#include <string>

#include "cli/options.h"

// Before any USB: notes the run's start, which starts the run's ledger
// afresh, and with --result opens FILE for appending (created 0644). 0, or -1
// after the one line that says why FILE cannot take the record: not a
// regular file (a symbolic link included), the image, another user's.
int result_record_begin(const options &opt);
// The same check of --result's FILE alone, for a station whose runs append
// the records: 0 (also without --result), or -1 after the one line.
int result_file_check(const options &opt);

// At the run's end, whatever that end is: appends the record to FILE whole
// and syncs it; once per run, so that the end by a signal, which writes it
// before the tool dies, is not followed by a second. exit_status: as a shell
// will see it; sig: the signal the tool ends by, or 0; verdict: the run's
// last line. 0 (also without a record to write), or -1 after the one line
// that names FILE and says what the run left in the device, which is then
// in lost_line without its newline: a run whose record is not on disk has
// not succeeded.
int result_record_end(int exit_status, int sig, const std::string &verdict, std::string *lost_line);
