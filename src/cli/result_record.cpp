// The record's file, its fields and its JSON: nlohmann-json builds the text,
// so that any path or string, quotes, newlines and bytes that are not UTF-8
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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/identities.h"
#include "ledger/pause.h"
#include "ledger/run_facts.h"
#include "ledger/run_words.h"
#include "ledger/say.h"
#include "device/usb_connection.h"
#include "common/version.h"
#include "common/new_file.h"
#include "common/shown_word.h"

namespace {

using json = nlohmann::ordered_json;

// 3: the image's signature; 2: a run id, the tool, the station, the image's
// SHA-256, the device's USB place and serial, the failure's class and a
// mismatch's checksums.
constexpr int record_schema = 3;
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
        say_format("Result file %s is not a regular file\n", shown(path).text);
    else
        say_format("Result file %s cannot be appended to: %s\n", shown(path).text, strerror(err));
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
// image itself would be spoilt for the next run. A file with a second link
// may be another file of root's that a user linked where the records go.
int check_record_file(int fd, const char *path, const char *image)
{
    struct stat st;
    const char *why = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ? "is not a regular file"
                      : same_file(st, image)                      ? "is the image"
                      : st.st_nlink > 1                           ? "has more than one link"
                      : st.st_uid != geteuid() && st.st_uid != 0  ? "is owned by another user"
                                                                  : nullptr;
    if (why == nullptr)
        return 0;
    say_format("Result file %s %s\n", shown(path).text, why);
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

// The key and the trusted comment of the signature the run checked and held;
// null when the run was given no --pubkey, or refused the image.
json signature_field(const run_facts &f)
{
    if (!f.image_signed)
        return nullptr;
    return {{"key_id", f.signature_key_id}, {"trusted_comment", f.trusted_comment}};
}

json image_field(const options &opt, const run_facts &f)
{
    if (opt.mode == run_mode::read_out)
        return nullptr;
    return {{"path", text_or_null(opt.image)},
            {"size", f.image_checked ? json(f.image_bytes) : json(nullptr)},
            {"crc32", crc_field(f.image_checked, f.image_trailer)},
            {"sha256", f.image_checked ? json(f.image_sha256) : json(nullptr)},
            {"signature", signature_field(f)}};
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

// One fixed value for each class of failure, for a collector to count by;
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
    return {
        {"bus", f.shown_at.bus}, {"port", port_field(f)}, {"serial", f.has_serial ? json(f.serial) : json(nullptr)}};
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

// What an update left unwritten because the flash held it already
// (--changed-only) or its erase gave it (--skip-blank); 0 without them.
json skipped_field(const options &opt, uint32_t count)
{
    return opt.mode == run_mode::update ? json(count) : json(nullptr);
}

json phases_field(const run_facts &f)
{
    auto ms = [&](run_phase p) { return f.phase_ms[static_cast<size_t>(p)]; };
    return {{"wait", ms(run_phase::wait)},   {"boot", ms(run_phase::boot)},   {"check", ms(run_phase::check)},
            {"erase", ms(run_phase::erase)}, {"write", ms(run_phase::write)}, {"read_back", ms(run_phase::read_back)}};
}

json verify_field(const options &opt, const run_facts &f)
{
    if (opt.mode != run_mode::verify)
        return nullptr;
    bool differ = f.compared && f.bytes_differ != 0;
    return {{"first_difference", differ ? json(f.first_difference) : json(nullptr)},
            {"bytes_differ", f.compared ? json(f.bytes_differ) : json(nullptr)}};
}

json record_of(const options &opt, int exit_status, int sig, const std::string &verdict, const struct timespec &ended,
               uint64_t ended_ms)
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
            {"sectors_skipped", skipped_field(opt, f.sectors_skipped)},
            {"pages_skipped", skipped_field(opt, f.pages_skipped)},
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

// Runs side by side hold the lock in turn, each for one write and a sync: a
// reader of FILE who takes it too must not hold up the end of the run for
// good.
constexpr unsigned record_lock_tries_max = 200;
constexpr uint32_t record_lock_pause_ms = 50;

int lock_record_file(int fd)
{
    for (unsigned tries = 0; tries < record_lock_tries_max; tries++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        pause_ms(record_lock_pause_ms);
    }
    errno = EWOULDBLOCK;
    return -1;
}

// Whole or not at all, under the lock that every run appending to FILE
// takes: the line goes in one write and is synced; a write cut short, or a
// sync that fails, is taken back to the size FILE had, so that the next
// run's line never joins half of this one, and no line of a run that ends
// 255 for want of its record says it ended 0. A short write on a regular
// file means the file system is full. The first line into an empty file
// (made by this run, or by its station's check) syncs the file's folder
// too: a new file's name is on disk only once its folder is. 0, or -1 with
// errno set.
int append_whole_line(int fd, const char *path, const std::string &line)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    ssize_t n = write(fd, line.data(), line.size());
    if (n >= 0 && n != static_cast<ssize_t>(line.size()))
        errno = ENOSPC;
    if (n == static_cast<ssize_t>(line.size()) && fsync(fd) == 0 && (st.st_size != 0 || sync_folder_of(path) == 0))
        return 0;
    int err = errno;
    if (ftruncate(fd, st.st_size) == 0)
        fsync(fd);
    errno = err;
    return -1;
}

// What the run left in the device, as phrased in the line that says the
// record is missing: the operator's only account of the unit then. A device
// whose sector 0 could not be erased again is incomplete too: the next run
// with the same image mends it.
const char *device_state_words(device_state s)
{
    return s == device_state::holds_image ? "the device holds the image"
           : s == device_state::untouched ? "the device is unchanged"
                                          : "the device is left incomplete";
}

// The record's text with each C1 control (U+0080 to U+009F, which the JSON
// text would carry raw) as its \u escape: the same string to a parser, and
// nothing that acts on a terminal showing the file. In that text 0xC2 is
// only ever the lead byte of a character.
std::string c1_escaped(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        auto next = static_cast<unsigned char>(i + 1 < text.size() ? text[i + 1] : 0);
        if (static_cast<unsigned char>(text[i]) != 0xC2 || next < 0x80 || next > 0x9F) {
            out += text[i];
            continue;
        }
        char esc[8];
        snprintf(esc, sizeof esc, "\\u%04x", next);
        out += esc;
        i++;
    }
    return out;
}

// 0, or -1 after the line that says the record is lost, which is then in
// *lost_line.
int append_record(int fd, const std::string &line, std::string *lost_line)
{
    const char *why = nullptr;
    if (lock_record_file(fd) < 0)
        why = errno == EWOULDBLOCK ? "another process keeps it locked" : strerror(errno);
    else if (append_whole_line(fd, pending.opt->result_path, line) < 0)
        why = strerror(errno);
    if (why == nullptr)
        return 0;
    char text[shown_word_bytes + 200];
    snprintf(text, sizeof text, "Record not written to %s: %s; %s", shown(pending.opt->result_path).text, why,
             device_state_words(state_of(facts())));
    say_line(text);
    // A run that ends by a signal next must not lose the line in stdio's buffer.
    fflush(stdout);
    *lost_line = text;
    return -1;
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
    return 0;
}

int result_record_end(int exit_status, int sig, const std::string &verdict, std::string *lost_line)
{
    if (pending.fd < 0)
        return 0;
    facts_enter_phase(run_phase::none);
    struct timespec ended;
    clock_gettime(CLOCK_REALTIME, &ended);
    uint64_t ended_ms = now_ms();
    std::string line = c1_escaped(record_of(*pending.opt, exit_status, sig, verdict, ended, ended_ms)
                                      .dump(-1, ' ', false, json::error_handler_t::replace));
    line += '\n';
    int written = append_record(pending.fd, line, lost_line);
    close(pending.fd);
    pending.fd = -1;
    return written;
}
