// zimflash: writes a merged firmware image into the device's serial flash,
// walking the device from boot identity to flash identity on the way. Here:
// the usage, the command line, and the mode it asks for.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ledger/say.h"
#include "cli/inspect_mode.h"
#include "cli/list_mode.h"
#include "cli/options.h"
#include "cli/progress_out.h"
#include "cli/read_mode.h"
#include "cli/report_mode.h"
#include "cli/result_record.h"
#include "cli/run_end.h"
#include "cli/station_mode.h"
#include "cli/update_mode.h"
#include "cli/usage.h"
#include "cli/verify_mode.h"
#include "common/version.h"

// A descriptor 0, 1 or 2 left closed by the caller would be taken by the next
// open: the image, or the device node, would then receive the tool's output.
static void hold_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd > STDERR_FILENO)
            close(null_fd);
    }
}

int main(int argc, char **argv)
{
    hold_standard_descriptors();
    // Output that cannot be written (a closed pipe) must not stop an update half way.
    signal(SIGPIPE, SIG_IGN);
    // A mode of its own, with options of its own; an image named "report"
    // is given as ./report.
    if (argc >= 2 && strcmp(argv[1], "report") == 0)
        return report_mode(argc - 1, argv + 1);
    options opt;
    if (parse_options(argc, argv, &opt) < 0)
        return -1;
    if (opt.mode == run_mode::help) {
        print_help();
        return 0;
    }
    if (opt.mode == run_mode::version) {
        say_line(tool_version_text);
        return 0;
    }
    if (opt.mode == run_mode::list)
        return list_mode(opt);
    if (opt.mode == run_mode::inspect)
        return inspect_mode(opt);
    // A station's runs each append their own record; the station writes none,
    // but a FILE that cannot take them is refused before any run starts.
    if ((opt.mode == run_mode::all || opt.mode == run_mode::watch) && result_file_check(opt) < 0)
        return -1;
    if (opt.mode == run_mode::all)
        return all_mode(opt);
    if (opt.mode == run_mode::watch)
        return watch_mode(opt);
    if (progress_begin(opt) < 0)
        return -1;
    // A FILE refused still ends the events with their result.
    if (result_record_begin(opt) < 0)
        return end_run(-1, nullptr);
    if (opt.mode == run_mode::verify)
        return verify_mode(opt);
    if (opt.mode == run_mode::read_out)
        return read_mode(opt);
    return update_mode(opt);
}
