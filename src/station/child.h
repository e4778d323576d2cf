// A port's run: this same tool as "--port PORT ... IMAGE" in a process of its
// own, so that the lock, the following of the device and the exit status are
// exactly a single run's. Its output comes to the station through a pipe,
// copied to its log; what it does, as events, through a pipe of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/signature_trust.h"

struct station_child {
    pid_t pid = -1;
    int out = -1;     // the reading end of its standard output and error
    int events = -1;  // the reading end of its --progress-fd, until its end
    int log = -1;     // DIR/PORT.log, or -1
};

// What every run of a station is given besides its port.
struct child_words {
    const char *image;
    uint32_t wait_s;               // 0: no --wait
    const char *result;            // --result FILE, or null
    const char *log_dir;           // null: no log
    const char *sha256;            // --sha256 HEX: the digest of the image the station checked
    const char *station;           // --station NAME, or null
    bool changed_only;             // --changed-only
    bool skip_blank;               // --skip-blank
    const signature_trust *trust;  // each --pubkey and the --signature; null: none
};

// Starts the run for the port (and its label, "" for none). -1 when it
// cannot (no log file, no pipe, no process), with why it could not in why.
int start_child(const child_words &w, const char *port, const char *label, station_child *c, char *why,
                size_t why_bytes);
// Reads what the run has written, and copies it into its log as it is. The
// count read; 0 at the end of its output; -1 when nothing is there now.
ssize_t read_child(station_child *c, char *buf, size_t n);
// Reads the run's events; as read_child, and at their end closes the pipe
// (events then reads -1).
ssize_t read_events(station_child *c, char *buf, size_t n);
// How a run ended, as far as the station can know it.
enum class end_kind : uint8_t {
    exited,   // code: its exit status
    killed,   // code: the signal that ended it
    unknown,  // the station lost its status (ECHILD: someone else reaped it)
};

struct run_end {
    end_kind kind;
    int code;
};

// After the end of its output: waits for the run to end and reports how.
run_end reap_child(station_child *c);
// The status as a shell sees it (128 + N for a signal N), or -1 when unknown.
int shell_status(const run_end &e);
void signal_child(const station_child &c, int sig);
// A station holds a pipe, and maybe a log, per run: the soft limit of open
// files goes up to the hard one, so that the last runs of a large station
// are not refused for want of a descriptor.
void allow_open_files_for_runs();
