// The unattended station: --all updates every device attached now, --watch
// each device as it is plugged in; one run of this tool per port, all side by
// side, with a live view or plain lines, and a summary at the end.
#pragma once

#include <cstdint>

#include "common/signature_trust.h"

// What the station is given on its command line, unchanged.
struct station_words {
    const char *image;         // checked already by the mode that starts the station
    uint32_t wait_s;           // --wait, passed on to each run; 0: none
    const char *result_path;   // --result, passed on to each run, or null
    const char *ports_list;    // --ports, or null: every port
    const char *labels_path;   // --labels, or null
    const char *log_dir;       // --log-dir, or null
    const char *sha256;        // the digest each run is pinned to: --sha256 as given, else the image's
    const char *station;       // --station, passed on to each run, or null
    const char *metrics_path;  // --metrics, or null
    const char *image_sha256;  // the image's digest in lower-case hex, for --metrics
    bool changed_only;         // --changed-only and --skip-blank, passed on to each run
    bool skip_blank;
    const signature_trust *trust;  // --pubkey and --signature, checked already and passed on to each run
    const char *signature_key_id;  // the key that signed the image, for --metrics; "" without --pubkey
};

// 0 only when every device taken was updated and there was at least one;
// -1 otherwise. A stop by signal ends the station by that signal, after its
// runs have stopped and the summary is out.
int run_station(const station_words &words, bool watch);
