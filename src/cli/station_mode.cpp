// --all and --watch from the command line to the station: the image checked
// once, before any USB, then the supervisor with the options it passes on.
#include "cli/station_mode.h"

#include <cstdio>

#include "ledger/say.h"
#include "firmware/image.h"
#include "firmware/image_digest.h"
#include "ledger/run_facts.h"
#include "firmware/image_path.h"
#include "firmware/image_signature.h"
#include "station/supervisor.h"

namespace {

// The image's digest: each run is pinned to it, so that a file replaced
// under a --watch is refused by the next run rather than written, and the
// metrics name what the runs write. The library fails silently.
int station_digest(const options &opt, int64_t loaded, char (&text)[sha256_text_bytes])
{
    if (check_image_pin(opt.image, loaded, opt.sha256) < 0)
        return -1;
    if (sha256_text(snd_buf, static_cast<size_t>(loaded), text) == 0)
        return 0;
    say_line("Cannot compute the image's SHA-256");
    return -1;
}

// Each run would refuse a bad image alike, one line per port: it is refused
// once, here. Each run is given the keys and checks the signature again on
// the bytes it loads itself, so that an image replaced under a running
// station is refused by its next run, not written.
int start_station(const options &opt, bool watch)
{
    if (check_image_path(opt.image) < 0)
        return -1;
    int64_t loaded = load_checked_image(opt.image);
    char sha256[sha256_text_bytes] = "";
    if (loaded < 0 || station_digest(opt, loaded, sha256) < 0 ||
        check_image_signature(opt.image, snd_buf, static_cast<size_t>(loaded), opt.trust) < 0)
        return -1;
    // A pin given keeps its own spelling in the runs' lines.
    const char *pin = opt.sha256 != nullptr ? opt.sha256 : sha256;
    return run_station({opt.image, opt.wait_s, opt.result_path, opt.ports_list, opt.labels_path, opt.log_dir, pin,
                        opt.station, opt.metrics_path, sha256, opt.changed_only, opt.skip_blank, &opt.trust,
                        facts().signature_key_id},
                       watch);
}

}  // namespace

int all_mode(const options &opt)
{
    return start_station(opt, false);
}

int watch_mode(const options &opt)
{
    return start_station(opt, true);
}
