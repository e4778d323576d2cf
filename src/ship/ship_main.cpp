// zimflash-ship: follows the stations' record files and stores each record
// in PostgreSQL once. Lines are read from each file's checkpoint, stored in
// one transaction per batch, and only then is the checkpoint moved past
// them; a record sent again after a kill is dropped by its run id.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "common/version.h"
#include "ship/followed_file.h"
#include "ship/runs_table.h"

namespace {

// The pause between looks at files that have nothing new.
constexpr unsigned follow_poll_ms = 250;
// With the database gone: the first pause before trying again, doubled on
// each failure up to the last.
constexpr unsigned retry_pause_first_ms = 500;
constexpr unsigned retry_pause_max_ms = 15000;
// --once gives up after this many tries in a row that found the database
// gone (about 10 minutes at the longest pause).
constexpr unsigned once_tries_max = 40;
constexpr const char *state_dir_default = "/var/lib/zimflash-ship";
constexpr mode_t state_dir_mode = 0700;
// A database host that does not answer holds a connection attempt this
// long at most (libpq waits for the system's TCP time-out otherwise), so
// that a stop is not kept waiting; a conninfo or PGCONNECT_TIMEOUT of the
// site's own wins.
constexpr const char *connect_timeout_s_text = "10";

struct ship_options {
    const char *conninfo = nullptr;
    const char *state_dir = nullptr;
    bool once = false;
    std::vector<const char *> files;
};

volatile sig_atomic_t stop_signal = 0;

void on_stop(int sig)
{
    stop_signal = sig;
}

void print_usage(FILE *out)
{
    fputs("Usage: zimflash-ship [--db CONNINFO] [--state DIR] [--once] FILE...\n"
          "Stores each record of the zimflash record files FILE in the PostgreSQL table\n"
          "zimflash_runs, once, and follows the files as they grow and rotate.\n"
          "  --db CONNINFO  libpq's connection string or URI, without a password\n"
          "                 (default: libpq's PG* variables and service file)\n"
          "  --state DIR    where each file's checkpoint is kept\n"
          "                 (default: $STATE_DIRECTORY, else /var/lib/zimflash-ship)\n"
          "  --once         store what the files hold now, then end\n",
          out);
}

// The index of the first file, or -1 after the one line.
int parse_flags(int argc, char **argv, ship_options *opt)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0)
            return i + 1;
        if (strcmp(a, "--once") == 0) {
            opt->once = true;
        } else if (strcmp(a, "--db") == 0 && i + 1 < argc) {
            opt->conninfo = argv[++i];
        } else if (strcmp(a, "--state") == 0 && i + 1 < argc) {
            opt->state_dir = argv[++i];
        } else {
            printf("zimflash-ship: unknown option %s\n", a);
            print_usage(stdout);
            return -1;
        }
    }
    return i;
}

// A password on the command line is refused; the state folder defaults as
// systemd's StateDirectory= sets it.
int finish_options(ship_options *opt)
{
    if (opt->conninfo != nullptr) {
        int has = conninfo_has_password(opt->conninfo);
        if (has > 0)
            printf("zimflash-ship: --db must not hold a password, which any user sees on a command line: "
                   "put it in a passfile (PGPASSFILE)\n");
        if (has != 0)
            return -1;
    }
    if (opt->state_dir == nullptr) {
        const char *env = getenv("STATE_DIRECTORY");
        opt->state_dir = env != nullptr && env[0] != '\0' ? env : state_dir_default;
    }
    return 0;
}

// 0, 1 after --help or --version, or -1 after the one line.
int parse(int argc, char **argv, ship_options *opt)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        print_usage(stdout);
        return 1;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        puts("zimflash-ship " ZIMFLASH_VERSION);
        return 1;
    }
    int i = parse_flags(argc, argv, opt);
    if (i < 0)
        return -1;
    for (; i < argc; i++)
        opt->files.push_back(argv[i]);
    if (opt->files.empty()) {
        print_usage(stdout);
        return -1;
    }
    return finish_options(opt);
}

// The one pause of the shipper; a stop signal cuts it short.
void pause_ms(unsigned ms)
{
    struct timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    if (stop_signal == 0)
        nanosleep(&t, nullptr);
}

void install_stop_handlers()
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the pause ends at once.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

enum class step { idle, progress, unreachable, failed };

// One batch of one part of a file: read, stored, checkpoint moved.
step ship_part(const char *conninfo, followed_file *f, file_part *part, const line_batch &b)
{
    if (b.unreadable != 0)
        printf("zimflash-ship: %s: %u line(s) that are no record skipped before byte %s\n", f->path.c_str(),
               static_cast<unsigned>(b.unreadable), std::to_string(b.end).c_str());
    if (!b.lines.empty()) {
        if (table_connect(conninfo) < 0)
            return step::unreachable;
        if (table_send(b.lines, b.line_offsets, f->path) != send_outcome::stored)
            return step::unreachable;
    }
    return follow_commit(f, part, b.end) < 0 ? step::failed : step::progress;
}

// One batch of one file: the file before its rotation first, where late
// runs may still append, then the file at its path, or its rotation.
step ship_batch(const char *conninfo, followed_file *f)
{
    line_batch b;
    if (f->previous.fd >= 0) {
        if (follow_read(f, &f->previous, &b) < 0)
            return step::failed;
        if (b.end != f->previous.offset)
            return ship_part(conninfo, f, &f->previous, b);
        if (follow_retire(f) < 0)
            return step::failed;
    }
    if (follow_read(f, &f->current, &b) < 0)
        return step::failed;
    if (b.end != f->current.offset)
        return ship_part(conninfo, f, &f->current, b);
    int rotated = follow_rotation(f);
    return rotated < 0 ? step::failed : rotated > 0 ? step::progress : step::idle;
}

int ship(const ship_options &opt, std::vector<followed_file> &files)
{
    unsigned retry_ms = retry_pause_first_ms;
    unsigned failed_tries = 0;
    while (stop_signal == 0) {
        bool progress = false;
        bool unreachable = false;
        for (followed_file &f : files) {
            step s = ship_batch(opt.conninfo, &f);
            if (s == step::failed)
                return -1;
            progress |= s == step::progress;
            unreachable |= s == step::unreachable;
            if (unreachable)
                break;
        }
        if (unreachable) {
            if (opt.once && ++failed_tries >= once_tries_max) {
                printf("zimflash-ship: gave up after %u tries: the records wait in their files\n", failed_tries);
                return -1;
            }
            pause_ms(retry_ms);
            retry_ms = retry_ms * 2 > retry_pause_max_ms ? retry_pause_max_ms : retry_ms * 2;
            continue;
        }
        retry_ms = retry_pause_first_ms;
        failed_tries = 0;
        if (!progress && opt.once)
            return 0;
        if (!progress)
            pause_ms(follow_poll_ms);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // The journal takes each line as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ship_options opt;
    int parsed = parse(argc, argv, &opt);
    if (parsed != 0)
        return parsed > 0 ? 0 : 2;
    install_stop_handlers();
    setenv("PGCONNECT_TIMEOUT", connect_timeout_s_text, 0);
    // Run by hand, the shipper makes its state folder; systemd makes the
    // service's.
    if (mkdir(opt.state_dir, state_dir_mode) != 0 && errno != EEXIST) {
        printf("zimflash-ship: the state folder %s cannot be made: %s\n", opt.state_dir, strerror(errno));
        return 1;
    }
    std::vector<followed_file> files(opt.files.size());
    for (size_t i = 0; i < files.size(); i++)
        if (follow_start(opt.state_dir, opt.files[i], &files[i]) < 0)
            return 1;
    return ship(opt, files) < 0 ? 1 : 0;
}
