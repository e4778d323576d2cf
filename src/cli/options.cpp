// Reads the command line into a plain record of options, touching nothing
// else: a wrong command line costs no USB at all.
#include "cli/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ledger/say.h"
#include "cli/usage.h"
#include "common/shown_word.h"

namespace {

// A descriptor number of up to 9 digits: no process holds more.
constexpr size_t progress_fd_digits_max = 9;

int usage_error(const char *what, const char *arg)
{
    say_format("%s %s. ", what, shown(arg).text);
    print_try_help();
    return -1;
}

int clash(const char *station, const char *other)
{
    say_format("Option %s cannot go with %s. ", station, other);
    print_try_help();
    return -1;
}

// Whole seconds 1-3600, decimal, nothing around them.
int parse_seconds(const char *text, uint32_t *seconds)
{
    uint32_t v = 0;
    if (*text < '1' || *text > '9')
        return -1;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || p - text >= 4)
            return -1;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (v > wait_s_max)
        return -1;
    *seconds = v;
    return 0;
}

int take_port(const char *name, const char *value, options *opt)
{
    if (opt->has_port)
        return usage_error("Option given twice:", name);
    if (parse_port(value, &opt->port) < 0) {
        say_format("Bad port \"%s\": give it as BUS-PORT[.PORT]..., as zimflash --list shows it\n", shown(value).text);
        return -1;
    }
    opt->has_port = true;
    return 0;
}

// A descriptor number, decimal, as a front end that opened it gives it.
int take_progress_fd(const char *name, const char *value, options *opt)
{
    if (opt->progress_fd >= 0)
        return usage_error("Option given twice:", name);
    size_t n = strlen(value);
    if (n == 0 || n > progress_fd_digits_max || strspn(value, "0123456789") != n)
        return usage_error("Give --progress-fd a descriptor number, not", value);
    opt->progress_fd = atoi(value);
    return 0;
}

int take_wait(const char *name, const char *value, options *opt)
{
    if (opt->wait_s != 0)
        return usage_error("Option given twice:", name);
    if (parse_seconds(value, &opt->wait_s) < 0)
        return usage_error("Give --wait whole seconds from 1 to 3600, not", value);
    return 0;
}

// --verify and --read each name the one thing the run is about, so they
// exclude each other and take no image after them.
int take_mode(const char *name, run_mode mode, options *opt)
{
    if (opt->mode == mode)
        return usage_error("Option given twice:", name);
    if (opt->mode == run_mode::all || opt->mode == run_mode::watch)
        return clash(mode_word(opt->mode), name);
    if (opt->mode == run_mode::list)
        return usage_error("Option --list takes nothing more, not", name);
    if (opt->mode != run_mode::update && (opt->mode == run_mode::inspect || mode == run_mode::inspect))
        return usage_error("Option --inspect goes with no other mode, not", name);
    if (opt->mode == run_mode::verify || opt->mode == run_mode::read_out)
        return usage_error("Give one of --verify and --read, not both:", name);
    opt->mode = mode;
    return 0;
}

// --all and --watch update every port they may: no other mode goes with them.
int take_station(const char *name, const char *, options *opt)
{
    run_mode mode = strcmp(name, "--all") == 0 ? run_mode::all : run_mode::watch;
    if (opt->mode != run_mode::update && opt->mode != mode)
        return clash(name, mode_word(opt->mode));
    return take_mode(name, mode, opt);
}

// A path given once.
int take_once(const char *name, const char *value, const char **into)
{
    if (*into != nullptr)
        return usage_error("Option given twice:", name);
    *into = value;
    return 0;
}

int take_ports(const char *name, const char *value, options *opt)
{
    return take_once(name, value, &opt->ports_list);
}

int take_labels(const char *name, const char *value, options *opt)
{
    return take_once(name, value, &opt->labels_path);
}

int take_log_dir(const char *name, const char *value, options *opt)
{
    return take_once(name, value, &opt->log_dir);
}

int take_metrics(const char *name, const char *value, options *opt)
{
    return take_once(name, value, &opt->metrics_path);
}

int take_verify(const char *name, const char *value, options *opt)
{
    opt->image = value;
    return take_mode(name, run_mode::verify, opt);
}

int take_inspect(const char *name, const char *value, options *opt)
{
    opt->image = value;
    return take_mode(name, run_mode::inspect, opt);
}

// Each --pubkey is one more key trusted: two during a key rotation.
int take_pubkey(const char *, const char *value, options *opt)
{
    if (opt->trust.pubkey_count == pubkeys_max) {
        say_format("Give --pubkey at most %u times. ", static_cast<unsigned>(pubkeys_max));
        print_try_help();
        return -1;
    }
    opt->trust.pubkeys[opt->trust.pubkey_count++] = value;
    return 0;
}

int take_signature(const char *name, const char *value, options *opt)
{
    return take_once(name, value, &opt->trust.signature_path);
}

int take_read(const char *name, const char *value, options *opt)
{
    opt->read_path = value;
    return take_mode(name, run_mode::read_out, opt);
}

int take_result(const char *name, const char *value, options *opt)
{
    return take_once(name, value, &opt->result_path);
}

// The values are the production line's, recorded and never read: only their length is checked.
int take_word(const char *name, const char *value, const char **word)
{
    if (*word != nullptr)
        return usage_error("Option given twice:", name);
    if (strlen(value) > record_word_bytes_max) {
        say_format("Give %s at most %u bytes, not %u. ", name, static_cast<unsigned>(record_word_bytes_max),
                   static_cast<unsigned>(strlen(value)));
        print_try_help();
        return -1;
    }
    *word = value;
    return 0;
}

// A name that a collector groups records by, and that a view or a metrics
// label shows: no control character may break the line it is written on.
int take_station_name(const char *name, const char *value, options *opt)
{
    bool plain = *value != '\0';
    for (const char *p = value; *p != '\0'; p++)
        plain = plain && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F;
    if (!plain && strlen(value) <= record_word_bytes_max)
        return usage_error("Give --station a name without control characters, not", value[0] ? value : "\"\"");
    return take_word(name, value, &opt->station);
}

// Exactly 64 hex digits: a digest cut short, or one with a stray character,
// would pin nothing any file has.
int take_sha256(const char *name, const char *value, options *opt)
{
    if (opt->sha256 != nullptr)
        return usage_error("Option given twice:", name);
    size_t n = strspn(value, "0123456789abcdefABCDEF");
    if (n != sha256_digits || value[n] != '\0')
        return usage_error("Give --sha256 the image's SHA-256 as 64 hex digits, not", value);
    opt->sha256 = value;
    return 0;
}

int take_label(const char *name, const char *value, options *opt)
{
    return take_word(name, value, &opt->label);
}

int take_unit(const char *name, const char *value, options *opt)
{
    return take_word(name, value, &opt->unit);
}

// A request for the update alone, given once.
int take_flag(const char *name, bool *flag)
{
    if (*flag)
        return usage_error("Option given twice:", name);
    *flag = true;
    return 0;
}

int take_changed_only(const char *name, const char *, options *opt)
{
    return take_flag(name, &opt->changed_only);
}

int take_skip_blank(const char *name, const char *, options *opt)
{
    return take_flag(name, &opt->skip_blank);
}

int take_json(const char *name, const char *, options *opt)
{
    return take_flag(name, &opt->json);
}

struct option_kind {
    const char *name;
    bool takes_value;
    int (*take)(const char *name, const char *value, options *opt);
};

int take_list(const char *name, const char *, options *opt)
{
    if (opt->mode == run_mode::all || opt->mode == run_mode::watch)
        return clash(mode_word(opt->mode), name);
    opt->mode = run_mode::list;
    return 0;
}

constexpr option_kind option_kinds[] = {
    {"--list", false, take_list},
    {"--port", true, take_port},
    {"--wait", true, take_wait},
    {"--verify", true, take_verify},
    {"--read", true, take_read},
    {"--result", true, take_result},
    {"--label", true, take_label},
    {"--unit", true, take_unit},
    {"--station", true, take_station_name},
    {"--sha256", true, take_sha256},
    {"--all", false, take_station},
    {"--watch", false, take_station},
    {"--ports", true, take_ports},
    {"--labels", true, take_labels},
    {"--log-dir", true, take_log_dir},
    {"--progress-fd", true, take_progress_fd},
    {"--metrics", true, take_metrics},
    {"--changed-only", false, take_changed_only},
    {"--skip-blank", false, take_skip_blank},
    {"--inspect", true, take_inspect},
    {"--pubkey", true, take_pubkey},
    {"--signature", true, take_signature},
    {"--json", false, take_json},
};

// The option at argv[*i], its value from "--name=value" or the next word;
// moves *i past what it used.
int take_option(int argc, char **argv, int *i, options *opt)
{
    const char *arg = argv[*i];
    for (const option_kind &k : option_kinds) {
        size_t n = strlen(k.name);
        if (strncmp(arg, k.name, n) != 0 || (arg[n] != '\0' && (arg[n] != '=' || !k.takes_value)))
            continue;
        const char *value = nullptr;
        if (k.takes_value && arg[n] == '=')
            value = arg + n + 1;
        else if (k.takes_value && ++*i < argc)
            value = argv[*i];
        else if (k.takes_value)
            return usage_error("Missing value for", k.name);
        ++*i;
        return k.take(k.name, value, opt);
    }
    return usage_error("Unknown option", arg);
}

// An option word: a dash and more. --help (or -h) and --version are options
// only alone, as they always were; anywhere else they are a path, like "-".
bool is_option(const char *arg)
{
    return arg[0] == '-' && arg[1] != '\0' && strcmp(arg, "--help") != 0 && strcmp(arg, "--version") != 0;
}

// --verify and --read name their file themselves: a word after the options
// would be an image that is never used.
int nothing_more(run_mode mode, const char *word)
{
    return usage_error(mode == run_mode::verify    ? "Option --verify takes nothing more, not"
                       : mode == run_mode::inspect ? "Option --inspect takes nothing more, not"
                                                   : "Option --read takes nothing more, not",
                       word);
}

// A plain word after the image is ignored, as it always was. One that starts
// with a dash was meant as an option: ignored, "--port 1-3" would update
// another device and "--verify" would write the flash it meant to look at.
// "-" and "--" look like options and are refused with them; a "--" before
// the image makes the image a path, not the words after it plain.
int nothing_like_an_option_after(int argc, char **argv, int image_at)
{
    for (int i = image_at + 1; i < argc; i++) {
        if (argv[i][0] == '-')
            return usage_error("Option after the image:", argv[i]);
    }
    return 0;
}

// A station takes every port it may, each by a run of its own: --port would
// name one; its own options mean nothing to a single run.
int station_words_fit(const options &opt)
{
    bool station = opt.mode == run_mode::all || opt.mode == run_mode::watch;
    if (station && opt.has_port)
        return clash(mode_word(opt.mode), "--port");
    if (station && opt.progress_fd >= 0)
        return clash(mode_word(opt.mode), "--progress-fd");
    const char *alone = opt.ports_list != nullptr     ? "--ports"
                        : opt.labels_path != nullptr  ? "--labels"
                        : opt.log_dir != nullptr      ? "--log-dir"
                        : opt.metrics_path != nullptr ? "--metrics"
                                                      : nullptr;
    if (!station && alone != nullptr)
        return usage_error("Give --all or --watch with", alone);
    return 0;
}

// --verify and --read write nothing, so there is nothing for these to leave.
int update_words_fit(const options &opt)
{
    if (opt.mode != run_mode::verify && opt.mode != run_mode::read_out)
        return 0;
    if (opt.changed_only)
        return clash("--changed-only", mode_word(opt.mode));
    return opt.skip_blank ? clash("--skip-blank", mode_word(opt.mode)) : 0;
}

// A signature is checked only against a key; a read-out writes no image
// whose signature could matter. --inspect looks at a file alone: what a run
// on a device is given means nothing to it, and --json is its own.
int signature_words_fit(const options &opt)
{
    if (opt.trust.signature_path != nullptr && opt.trust.pubkey_count == 0)
        return usage_error("Give --pubkey with", "--signature");
    if (opt.mode == run_mode::read_out && opt.trust.pubkey_count > 0)
        return clash("--pubkey", "--read");
    if (opt.json && opt.mode != run_mode::inspect)
        return usage_error("Give --inspect with", "--json");
    if (opt.mode != run_mode::inspect)
        return 0;
    const char *other = opt.has_port                 ? "--port"
                        : opt.wait_s != 0            ? "--wait"
                        : opt.result_path != nullptr ? "--result"
                        : opt.label != nullptr       ? "--label"
                        : opt.unit != nullptr        ? "--unit"
                        : opt.station != nullptr     ? "--station"
                        : opt.progress_fd >= 0       ? "--progress-fd"
                        : opt.sha256 != nullptr      ? "--sha256"
                        : opt.changed_only           ? "--changed-only"
                        : opt.skip_blank             ? "--skip-blank"
                                                     : nullptr;
    return other != nullptr ? clash(other, "--inspect") : 0;
}

}  // namespace

const char *mode_word(run_mode mode)
{
    // In run_mode's order.
    constexpr const char *words[] = {"",          "--verify", "--read",  "--list",   "--help",
                                     "--version", "--all",    "--watch", "--inspect"};
    static_assert(std::size(words) == static_cast<size_t>(run_mode::inspect) + 1);
    return words[static_cast<size_t>(mode)];
}

int parse_options(int argc, char **argv, options *opt)
{
    *opt = options{};
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        opt->mode = run_mode::help;
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        opt->mode = run_mode::version;
        return 0;
    }
    int i = 1;
    while (i < argc && is_option(argv[i])) {
        if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        if (take_option(argc, argv, &i, opt) < 0)
            return -1;
    }
    // A read-out writes no image: a digest for one would pin nothing.
    if (opt->mode == run_mode::read_out && opt->sha256 != nullptr)
        return clash("--sha256", "--read");
    if (update_words_fit(*opt) < 0)
        return -1;
    // A listing opens nothing and waits for nothing: it takes no other word.
    if (opt->mode == run_mode::list && argc != 2)
        return usage_error("Option --list takes nothing more, not", argv[argc - 1]);
    // A station's own option in --verify or --read would go unused.
    if (station_words_fit(*opt) < 0 || signature_words_fit(*opt) < 0)
        return -1;
    if (opt->mode == run_mode::verify || opt->mode == run_mode::read_out || opt->mode == run_mode::inspect)
        return i < argc ? nothing_more(opt->mode, argv[i]) : 0;
    opt->image = i < argc ? argv[i] : nullptr;
    if ((opt->mode == run_mode::update || opt->mode == run_mode::all || opt->mode == run_mode::watch) &&
        opt->image == nullptr) {
        say_line("Please use \"sudo ./zimflash  binfile\" to burn bin file !!!");
        return -1;
    }
    return nothing_like_an_option_after(argc, argv, i);
}
