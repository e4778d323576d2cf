// --all and --watch from the command line to the station: the image checked
// once, before any USB, then the supervisor with the words it passes on.
#include "cli/station_mode.h"

#include <cstdio>

#include "ledger/say.h"
#include "firmware/image.h"
#include "firmware/image_digest.h"
#include "firmware/image_path.h"
#include "station/supervisor.h"

namespace {

// The image's digest for --metrics' build info; the library fails silently.
int digest_for_metrics(const options &opt, int64_t loaded, char (&text)[sha256_text_bytes])
{
    if (opt.metrics_path == nullptr || sha256_text(snd_buf, static_cast<size_t>(loaded), text) == 0)
        return 0;
    say_line("Cannot compute the image's SHA-256");
    return -1;
}

// Each run would refuse a bad image alike, one line per port: it is refused
// once, here.
int start_station(const options &opt, bool watch)
{
    if (check_image_path(opt.image) < 0)
        return -1;
    int64_t loaded = load_checked_image(opt.image);
    char sha256[sha256_text_bytes] = "";
    if (loaded < 0 || check_image_pin(opt.image, loaded, opt.sha256) < 0 ||
        digest_for_metrics(opt, loaded, sha256) < 0)
        return -1;
    return run_station({opt.image, opt.wait_s, opt.result_path, opt.ports_list, opt.labels_path, opt.log_dir,
                        opt.sha256, opt.station, opt.metrics_path, sha256,
                        opt.changed_only, opt.skip_blank},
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
