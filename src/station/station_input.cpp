// The station's gate: --ports, --labels and --log-dir, each refused in one
// line before any USB.
#include "station/station_input.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "ledger/say.h"
#include "common/shown_word.h"

namespace {

// Every run writes its log there: a directory the station can create files in.
int check_log_dir(const char *dir)
{
    struct stat st;
    if (dir == nullptr)
        return 0;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || access(dir, W_OK | X_OK) != 0) {
        say_format("--log-dir %s is not a writable directory\n", shown(dir).text);
        return -1;
    }
    return 0;
}

}  // namespace

int read_station_input(const station_words &opt, station_input *in)
{
    if (parse_port_set(opt.ports_list, &in->allow) < 0 || read_labels(opt.labels_path, &in->labels) < 0 ||
        check_log_dir(opt.log_dir) < 0)
        return -1;
    return 0;
}
