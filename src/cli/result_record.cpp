// The record's file, its fields and its JSON: nlohmann-json builds the text,
// so that any path or word, quotes, newlines and bytes that are not UTF-8
// included, still gives one valid line.
#include "cli/result_record.h"

#include <nlohmann/json.hpp>
#include <uuid/uuid.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device/identities.h"
#include "device/pause.h"
#include "device/run_facts.h"
#include "device/run_words.h"
#include "device/usb_connection.h"
#include "cli/last_line.h"
#include "cli/version.h"
#include "common/shown_word.h"


namespace {

using json = nlohmann::ordered_json;

// 2: a run id, the tool, the station, the image's SHA-256, the device's USB
// place and serial, the failure's class and a mismatch's checksums.
constexpr int record_schema = 2;
// A UUID as text, "8e3264e3-0e91-4b36-8b49-514233cf4ab6", and its terminator.
constexpr size_t run_id_bytes = 37;

struct open_record {
    const options *opt;
    int fd;  // -1: no record for this run, or written already
    struct timespec started;
    uint64_t started_ms;
    char run_id[run_id_bytes];
};

open_record pending = {nullptr, -1, {}, 0, ""};

int refuse_path(const char *path, int err)
{
    // ENXIO: a FIFO nobody reads, or a socket; O_NONBLOCK keeps either from
    // blocking the run. ELOOP: FILE is a symbolic link, which O_NOFOLLOW
    // refuses so that a link planted there cannot point root's append, or
    // its creation of a new file, anywhere else.
    if (err == ENXIO || err == ELOOP)
        printf("Result file %s is not a regular file\n", shown(path).text);
    else
        printf("Result file %s cannot be appended to: %s\n", shown(path).text, strerror(err));
    return -1;
}

bool same_file(const struct stat &st, const char *other)
{
    struct stat o;
    return other != nullptr && stat(other, &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
}

// Only a regular file takes the record: a FIFO, a device or a directory could
// block the end of the run, swallow the record, or not take it at all. A file
// of another user is theirs to point elsewhere or read back from, and the
// image itself would be spoilt for the next run.
int check_record_file(int fd, const char *path, const char *image)
{
    struct stat st;
    const char *why = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)  ? "is not a regular file"
                      : same_file(st, image)                      ? "is the image"
                      : st.st_uid != geteuid() && st.st_uid != 0 ? "is owned by another user"
                                                                  : nullptr;
    if (why == nullptr)
        return 0;
    printf("Result file %s %s\n", shown(path).text, why);
    return -1;
}

int open_record_file(const char *path, const char *image)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return refuse_path(path, errno);
    if (check_record_file(fd, path, image) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string utc_text(const struct timespec &t)
{
    struct tm tm;
    gmtime_r(&t.tv_sec, &tm);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(text + n, sizeof text - n, ".%03ldZ", t.tv_nsec / 1000000L);
    return text;
}

json text_or_null(const char *text)
{
    return text != nullptr ? json(text) : json(nullptr);
}

const char *mode_name(run_mode mode)
{
    return mode == run_mode::verify ? "verify" : mode == run_mode::read_out ? "read" : "update";
}

// A checksum of the image's kind (its trailer's CRC-32) in 8 lower-case hex
// digits; null where the run has none to give.
json crc_field(bool known, uint32_t crc)
{
    if (!known)
        return nullptr;
    char text[9];
    snprintf(text, sizeof text, "%08x", crc);
    return text;
}

json image_field(const options &opt, const run_facts &f)
{
    if (opt.mode == run_mode::read_out)
        return nullptr;
    return {{"path", text_or_null(opt.image)},
            {"size", f.image_checked ? json(f.image_bytes) : json(nullptr)},
            {"crc32", crc_field(f.image_checked, f.image_trailer)},
            {"sha256", f.image_checked ? json(f.image_sha256) : json(nullptr)}};
}

// --station's name, else the host's: the bench a record comes from.
json station_field(const options &opt)
{
    if (opt.station != nullptr)
        return opt.station;
    char host[HOST_NAME_MAX + 1];
    if (gethostname(host, sizeof host) != 0)
        return nullptr;
    host[HOST_NAME_MAX] = '\0';
    return host;
}

// One fixed word for each class of failure, for a collector to count by;
// a stop by signal is "interrupted" whatever it cut short.
json failure_field(int exit_status, int sig, const run_facts &f)
{
    if (exit_status == 0)
        return nullptr;
    if (sig != 0)
        return "interrupted";
    return failure_word(f.failure);
}

json port_field(const run_facts &f)
{
    if (f.shown_count == 0)
        return nullptr;
    char text[port_text_bytes];
    format_port(f.shown_at, text);
    return text;
}

// Where the device last opened was attached, and the serial number the
// kernel read from it, if it has one.
json usb_field(const run_facts &f)
{
    if (f.shown_count == 0)
        return nullptr;
    return {{"bus", f.shown_at.bus},
            {"port", port_field(f)},
            {"serial", f.has_serial ? json(f.serial) : json(nullptr)}};
}

json identities_field(const run_facts &f)
{
    json shown = json::array();
    for (size_t i = 0; i < f.shown_count; i++) {
        // Only the three identities are ever opened; a null must not reach the JSON.
        const char *name = identity_name(f.shown[i]);
        shown.push_back(name != nullptr ? name : "unknown");
    }
    return shown;
}

json bootloader_field(const options &opt, const run_facts &f)
{
    if (opt.mode != run_mode::update || f.bootloader_kept < 0)
        return nullptr;
    return f.bootloader_kept > 0 ? "kept" : "written";
}

json phases_field(const run_facts &f)
{
    auto ms = [&](run_phase p) { return f.phase_ms[static_cast<size_t>(p)]; };
    return {{"wait", ms(run_phase::wait)},   {"boot", ms(run_phase::boot)},
            {"check", ms(run_phase::check)}, {"erase", ms(run_phase::erase)},
            {"write", ms(run_phase::write)}, {"read_back", ms(run_phase::read_back)}};
}

json verify_field(const options &opt, const run_facts &f)
{
    if (opt.mode != run_mode::verify)
        return nullptr;
    bool differ = f.compared && f.bytes_differ != 0;
    return {{"first_difference", differ ? json(f.first_difference) : json(nullptr)},
            {"bytes_differ", f.compared ? json(f.bytes_differ) : json(nullptr)}};
}

json record_of(const options &opt, int exit_status, int sig, const std::string &verdict,
               const struct timespec &ended, uint64_t ended_ms)
{
    const run_facts &f = facts();
    return {{"schema", record_schema},
            {"run_id", pending.run_id},
            {"version", ZIMFLASH_VERSION},
            {"tool_version", tool_version_text},
            {"station", station_field(opt)},
            {"mode", mode_name(opt.mode)},
            {"port", port_field(f)},
            {"usb", usb_field(f)},
            {"label", text_or_null(opt.label)},
            {"unit", text_or_null(opt.unit)},
            {"image", image_field(opt, f)},
            {"file", opt.mode == run_mode::read_out ? text_or_null(opt.read_path) : json(nullptr)},
            {"identities", identities_field(f)},
            {"bootloader", bootloader_field(opt, f)},
            {"started", utc_text(pending.started)},
            {"ended", utc_text(ended)},
            {"duration_ms", ended_ms - pending.started_ms},
            {"phases_ms", phases_field(f)},
            {"result", result_word(result_of(exit_status == 0, sig != 0, f))},
            {"failure", failure_field(exit_status, sig, f)},
            {"device_state", state_word(state_of(f))},
            {"verify", verify_field(opt, f)},
            {"crc32_expected", crc_field(f.crc_differ, f.crc_expected)},
            {"crc32_read", crc_field(f.crc_differ, f.crc_read)},
            {"verdict", verdict},
            {"exit", exit_status}};
}

// One write, so that runs side by side appending to one FILE never
// interleave their lines; then synced, so that a unit filed has its record
// on disk.
void append_line(int fd, const std::string &line)
{
    ssize_t n = write(fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size()) || fsync(fd) != 0)
        printf("Result file %s did not take the record: %s\n", shown(pending.opt->result_path).text,
               n < 0 || n == static_cast<ssize_t>(line.size()) ? strerror(errno) : "short write");
}

}  // namespace

int result_file_check(const options &opt)
{
    if (opt.result_path == nullptr)
        return 0;
    int fd = open_record_file(opt.result_path, opt.image);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

int result_record_begin(const options &opt)
{
    pending = {&opt, -1, {}, now_ms(), ""};
    clock_gettime(CLOCK_REALTIME, &pending.started);
    facts_reset(pending.started_ms);
    if (opt.result_path == nullptr)
        return 0;
    uuid_t id;
    uuid_generate_random(id);
    uuid_unparse_lower(id, pending.run_id);
    pending.fd = open_record_file(opt.result_path, opt.image);
    if (pending.fd < 0)
        return -1;
    last_line_start();
    return 0;
}

void result_record_end(int exit_status, int sig, const std::string &verdict)
{
    if (pending.fd < 0)
        return;
    facts_enter_phase(run_phase::none);
    struct timespec ended;
    clock_gettime(CLOCK_REALTIME, &ended);
    uint64_t ended_ms = now_ms();
    std::string line = record_of(*pending.opt, exit_status, sig, verdict, ended, ended_ms)
                           .dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    append_line(pending.fd, line);
    close(pending.fd);
    pending.fd = -1;
}
