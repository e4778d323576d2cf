// The command line: options first, then the image; "--" ends the options.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/usb_port.h"
#include "firmware/image_signature.h"

enum class run_mode { update, verify, read_out, list, help, version, all, watch, inspect };

struct options {
    run_mode mode = run_mode::update;
    const char *image = nullptr;      // also --verify's and --inspect's
    const char *read_path = nullptr;  // --read: the new file the flash goes to
    bool has_port = false;            // --port: every look-up is at this port only
    usb_port port;
    uint32_t wait_s = 0;  // --wait: 0 takes one look, as without it
    // --changed-only and --skip-blank: what an update may leave unwritten.
    bool changed_only = false;
    bool skip_blank = false;
    const char *result_path = nullptr;  // --result: the file the run's record is appended to
    const char *label = nullptr;        // --label and --unit: the production line's own text for the record
    const char *unit = nullptr;
    int progress_fd = -1;           // --progress-fd: where the run's events go; -1: nowhere
    const char *sha256 = nullptr;   // --sha256: the image's digest, 64 hex digits in either case
    const char *station = nullptr;  // --station: the record's name for this host, for its host name
    // The station (--all, --watch): its allow-list, labels file and log directory, as given.
    const char *ports_list = nullptr;
    const char *labels_path = nullptr;
    const char *log_dir = nullptr;
    const char *metrics_path = nullptr;  // --metrics: the station's numbers for a fleet
    signature_trust trust;               // --pubkey, each a key trusted, and --signature
    bool json = false;                   // --json: --inspect's facts as one JSON object
};

// Longest --wait: an operator plugging a station full of devices by hand.
constexpr uint32_t wait_s_max = 3600;
// Longest --label and --unit: a slot name or a serial from a barcode, with room.
constexpr size_t record_word_bytes_max = 128;
// A SHA-256 written out: 32 bytes, two hex digits each.
constexpr size_t sha256_digits = 64;

// The option that names a mode ("--all", "--watch", "--list", "--verify",
// "--read", "--inspect"); "" for the update, which no option names.
const char *mode_word(run_mode mode);
// 0 with *opt filled in; -1 after printing the one line that says what is wrong.
int parse_options(int argc, char **argv, options *opt);
