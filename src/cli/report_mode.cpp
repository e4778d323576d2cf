// zimflash report FILE...: record files (every schema the tool has written)
// read line by line into the yield figures, shown as a table for a person
// or as JSON. A line that is no record, and a half line at a file's end
// (a record being written), are skipped and counted.
#include "cli/report_mode.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/report_figures.h"
#include "common/shown_word.h"
#include "ledger/say.h"

namespace {

using json = nlohmann::ordered_json;

constexpr const char *report_usage =
    "usage: zimflash report [--by KEY[,KEY]...] [--since YYYY-MM-DD] [--json] FILE...\n"
    "  KEY: image, station, port, failure or day\n";
// Indexed by the value of report_key, so the order must be that of the enum: parse_by turns an
// index into a key, and the table and the JSON turn a key back into its name.
constexpr const char *key_names[report_key_count] = {"image", "station", "port", "failure", "day"};
// A person reads an image by the start of its SHA-256, as git shows commits.
constexpr size_t image_shown_chars = 12;
// The length of a date alone, which is also the prefix of a start time that run_of takes as the
// day.
constexpr size_t date_chars = 10;

struct report_options {
    std::vector<report_key> by = {report_key::image};
    std::string since;
    bool as_json = false;
    std::vector<const char *> files;
};

// One tally runs over all the files. A line cut off at a file's end counts as a half line only,
// not as a skipped one.
struct tally {
    uint64_t records = 0, skipped = 0, half_lines = 0;
};

// Replaces the default grouping with the keys of list, in the order given; 0, or -1 after the line
// that names the bad list.
int parse_by(const char *list, std::vector<report_key> *by)
{
    by->clear();
    std::string rest = list;
    size_t at = 0;
    // The end itself is still a turn, so that an empty word there is refused: for "image," the
    // second turn starts at 6, the size of the list, and finds "", which is no key.
    while (at <= rest.size()) {
        size_t comma = rest.find(',', at);
        std::string word = rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t k = 0;
        while (k < report_key_count && word != key_names[k])
            k++;
        if (k == report_key_count) {
            say_format("--by takes image, station, port, failure or day, comma-separated: %s\n", shown(list).text);
            return -1;
        }
        by->push_back(static_cast<report_key>(k));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return 0;
}

// The length is checked first, so the loop stays inside both texts.
bool is_date(const char *text)
{
    static const char shape[] = "dddd-dd-dd";
    if (strlen(text) != date_chars)
        return false;
    for (size_t i = 0; i < date_chars; i++)
        if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != '-')
            return false;
    return true;
}

// Options come before the files: the first word without a leading dash ends them, and "--" ends
// them too, for a file whose name starts with a dash. 0, or -1 after a message or the usage.
int parse_report_options(int argc, char **argv, report_options *opt)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; i++) {
        const char *a = argv[i];
        // An option that needs a value but stands last matches no branch below and so ends in the
        // usage.
        bool has_value = i + 1 < argc;
        if (strcmp(a, "--json") == 0) {
            opt->as_json = true;
        } else if (strcmp(a, "--by") == 0 && has_value) {
            if (parse_by(argv[++i], &opt->by) < 0)
                return -1;
        } else if (strcmp(a, "--since") == 0 && has_value) {
            if (!is_date(argv[++i])) {
                say_format("--since takes a date, YYYY-MM-DD: %s\n", shown(argv[i]).text);
                return -1;
            }
            opt->since = argv[i];
        } else {
            fputs(report_usage, stdout);
            return -1;
        }
    }
    if (i < argc && strcmp(argv[i], "--") == 0)
        i++;
    for (; i < argc; i++)
        opt->files.push_back(argv[i]);
    if (opt->files.empty()) {
        fputs(report_usage, stdout);
        return -1;
    }
    return 0;
}

// The fields of one record that the figures use, taken as the parser
// meets them: no document is built, which makes a report over a large
// file several times faster. Only the top level counts, and image.sha256
// and usb.serial below it.
struct record_fields : nlohmann::json_sax<json> {
    report_run *r;
    // 0 before the outermost value, 1 among the record's own fields, 2 inside one of those. It
    // tells a top-level "result" from one nested deeper.
    int depth = 0;
    bool top_is_object = false;
    bool has_mode = false, has_duration = false;
    // name is the last key met; parent is the key whose object is open at depth 2. mode is held
    // here because report_run has no place for it.
    std::string mode, name, parent;

    explicit record_fields(report_run *run) : r(run) {}

    // Where a string value at the current place belongs, or nullptr for one the figures do not
    // use.
    std::string *text_field()
    {
        if (depth == 1) {
            if (name == "started")
                return &r->started;
            if (name == "result")
                return &r->result;
            if (name == "mode")
                return &mode;
            if (name == "station")
                return &r->station;
            if (name == "port")
                return &r->port;
            if (name == "failure")
                return &r->failure;
            if (name == "unit")
                return &r->unit;
            if (name == "run_id")
                return &r->run_id;
        } else if (depth == 2) {
            if (parent == "image" && name == "sha256")
                return &r->image;
            if (parent == "usb" && name == "serial")
                return &usb_serial;
        }
        return nullptr;
    }
    // Called for a mode of null or of another type as well: the line is then still a record,
    // though not an update, and run_of gives 0 for it instead of -1.
    void seen()
    {
        if (depth == 1 && name == "mode")
            has_mode = true;
    }
    bool null() override
    {
        seen();
        return true;
    }
    bool boolean(bool) override
    {
        seen();
        return true;
    }
    bool number_integer(number_integer_t) override
    {
        seen();
        return true;
    }
    bool number_float(number_float_t, const string_t &) override
    {
        seen();
        return true;
    }
    bool binary(binary_t &) override { return true; }
    // The parser brings integers without a minus sign here. A negative or fractional duration goes
    // to the other callbacks, leaves has_duration false, and the line is skipped.
    bool number_unsigned(number_unsigned_t v) override
    {
        seen();
        if (depth == 1 && name == "duration_ms") {
            r->duration_ms = v;
            has_duration = true;
        }
        return true;
    }
    bool string(string_t &v) override
    {
        seen();
        if (std::string *field = text_field())
            *field = v;
        return true;
    }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t &k) override
    {
        name = k;
        return true;
    }
    // False stops the parse and makes sax_parse return false, so a line of broken JSON is skipped
    // without an exception.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

    // Works on the depth outside the value being opened, so seen and parent come before the
    // increment. In {"image":{"sha256":"ab"}} the second brace finds depth 1 and name "image",
    // which becomes parent; "ab" then arrives at depth 2 with name "sha256" and goes to r->image.
    bool open(bool object)
    {
        seen();
        if (depth == 0)
            top_is_object = object;
        if (depth == 1)
            parent = object ? name : std::string();
        depth++;
        return true;
    }
    bool close()
    {
        depth--;
        if (depth == 1)
            parent.clear();
        return true;
    }

    // Kept apart from r->unit, since the two may come in either order and run_of lets the unit
    // win.
    std::string usb_serial;
};

// A schema 1 record has no run id: it is known by its line's SHA-256, as in
// zimflash-ship's table.
std::string line_id(const char *line, size_t n)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // On failure the bare prefix stands in; the id only breaks ties between starts of the same
    // time.
    if (EVP_Digest(line, n, digest, &len, EVP_sha256(), nullptr) != 1)
        return "sha256:";
    std::string id = "sha256:";
    char two[3];
    for (unsigned int i = 0; i < len; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        id += two;
    }
    return id;
}

// 1 and *r for an update, 0 for another record or one before --since, -1
// for a line that is no record.
int run_of(const char *line, size_t n, const report_options &opt, report_run *r)
{
    // The fields go straight into *r while the line is parsed, so *r may be half filled when the
    // result is not 1 and must then be dropped.
    record_fields fields(r);
    if (!json::sax_parse(line, line + n, &fields) || !fields.top_is_object || !fields.has_duration ||
        r->started.size() < date_chars || r->result.empty() || !fields.has_mode)
        return -1;
    // Compared as text. A start on the day of --since is longer than the bare date it begins with,
    // sorts after it and is kept; an empty since is before every start and keeps them all.
    if (fields.mode != "update" || r->started < opt.since)
        return 0;
    r->day = r->started.substr(0, date_chars);
    // A failure class goes with a run that did not end ok, and such a run has one even when its
    // record gives none, so that it is grouped under a name.
    if (r->result == "ok")
        r->failure.clear();
    else if (r->failure.empty())
        r->failure = "unknown";
    if (r->unit.empty())
        r->unit = fields.usb_serial;
    if (r->run_id.empty())
        r->run_id = line_id(line, n);
    return 1;
}

// Adds the file's updates to *runs and its counts to *t; 0, or -1 after the line that says why.
int read_file(const char *path, const report_options &opt, std::vector<report_run> *runs, tally *t)
{
    // O_NONBLOCK: a FIFO at the path is refused, never waited on.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // The check is made on the open descriptor, so it holds for the very file that is read. errno
    // is set after close, which could change it, and EINVAL selects the wording below.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        say_format("Record file %s cannot be read: %s\n", shown(path).text,
                   errno == EINVAL ? "not a regular file" : strerror(errno));
        // When fdopen fails the descriptor is still ours to close; once it succeeds, fclose closes
        // both.
        if (fd >= 0)
            close(fd);
        return -1;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        // Only the last line of a file can lack its newline, so nothing is left to read after it.
        if (line[n - 1] != '\n') {
            t->half_lines++;
            break;
        }
        // An empty line is passed over and counted nowhere.
        if (n == 1)
            continue;
        // duration_ms has no initial value here; run_of returns 1 only after the record has set
        // it, and other runs are not kept.
        report_run r;
        int got = run_of(line, static_cast<size_t>(n - 1), opt, &r);
        // Every record counts, also one of another mode or from before --since, so this can be
        // more than the runs in the table.
        t->records += got >= 0;
        t->skipped += got < 0;
        if (got > 0)
            runs->push_back(std::move(r));
    }
    // getline ends alike on end of file and on error. errno is saved before free and fclose can
    // change it.
    int err = ferror(f) ? errno : 0;
    free(line);
    fclose(f);
    if (err != 0) {
        say_format("Record file %s cannot be read: %s\n", shown(path).text, strerror(err));
        return -1;
    }
    return 0;
}

// Shortens an image for the table alone; the rows stay apart by the whole digest, and the JSON
// gives it in full.
std::string shown_key(report_key k, const std::string &v)
{
    if (v.empty())
        return "-";
    return k == report_key::image ? v.substr(0, image_shown_chars) : v;
}

// format must take exactly one double.
std::string fmt(const char *format, double v)
{
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}

// 3 of 4 gives "75.0%". A row can have runs but no units, and then there is no share to give.
std::string share(uint64_t part, uint64_t whole)
{
    return whole == 0 ? "-" : fmt("%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::vector<std::vector<std::string>> table_of(const std::vector<report_row> &rows, const report_options &opt)
{
    std::vector<std::vector<std::string>> cells(1);
    for (report_key k : opt.by) {
        std::string name = key_names[static_cast<size_t>(k)];
        // Holds for a to z only, which is all that key_names contains.
        for (char &c : name)
            c = static_cast<char>(c - 'a' + 'A');
        cells[0].push_back(name);
    }
    for (const char *h :
         {"RUNS", "OK", "FAILED", "REFUSED", "INTERRUPTED", "YIELD", "MEDIAN", "P95", "UNITS", "FIRST-PASS"})
        cells[0].push_back(h);
    for (const report_row &r : rows) {
        std::vector<std::string> line;
        for (size_t i = 0; i < opt.by.size(); i++)
            line.push_back(shown_key(opt.by[i], r.keys[i]));
        for (uint64_t v : {r.runs, r.ok, r.failed, r.refused, r.interrupted})
            line.push_back(std::to_string(v));
        // With failure among the keys no ok run is counted, so the yield is then 0.0% in every
        // row.
        line.push_back(share(r.ok, r.runs));
        line.push_back(fmt("%.1f s", r.median_ms / 1000.0));
        line.push_back(fmt("%.1f s", r.p95_ms / 1000.0));
        line.push_back(std::to_string(r.units));
        line.push_back(share(r.passed_first, r.units));
        cells.push_back(line);
    }
    return cells;
}

// Keys to the left, figures to the right, two blanks between columns.
void print_table(const std::vector<report_row> &rows, const report_options &opt)
{
    std::vector<std::vector<std::string>> cells = table_of(rows, opt);
    std::vector<size_t> width(cells[0].size(), 0);
    for (const auto &line : cells)
        for (size_t c = 0; c < line.size(); c++)
            width[c] = std::max(width[c], line[c].size());
    for (const auto &line : cells) {
        std::string out;
        for (size_t c = 0; c < line.size(); c++) {
            std::string pad(width[c] - line[c].size(), ' ');
            // The first cells are the keys, padded on the right; the figures after them are padded
            // on the left so that their digits line up.
            out += c < opt.by.size() ? line[c] + pad : pad + line[c];
            out += c + 1 < line.size() ? "  " : "";
        }
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        say_line(out.c_str());
    }
}

// ordered_json keeps the fields in the order they are added here. A missing key value is null,
// where the table shows "-".
json json_of(const std::vector<report_row> &rows, const report_options &opt, const tally &t)
{
    json by = json::array();
    for (report_key k : opt.by)
        by.push_back(key_names[static_cast<size_t>(k)]);
    json out_rows = json::array();
    for (const report_row &r : rows) {
        json row = json::object();
        for (size_t i = 0; i < opt.by.size(); i++)
            row[key_names[static_cast<size_t>(opt.by[i])]] = r.keys[i].empty() ? json(nullptr) : json(r.keys[i]);
        row["runs"] = r.runs;
        row["ok"] = r.ok;
        row["failed"] = r.failed;
        row["refused"] = r.refused;
        row["interrupted"] = r.interrupted;
        row["median_ms"] = r.median_ms;
        row["p95_ms"] = r.p95_ms;
        row["units"] = r.units;
        row["passed_first"] = r.passed_first;
        out_rows.push_back(row);
    }
    return {{"by", by},
            {"since", opt.since.empty() ? json(nullptr) : json(opt.since)},
            {"records", t.records},
            {"skipped_lines", t.skipped},
            {"half_lines", t.half_lines},
            {"rows", out_rows}};
}

}  // namespace

// One file that cannot be read ends the report before any figure is shown, so no total silently
// lacks a file.
int report_mode(int argc, char **argv)
{
    report_options opt;
    if (parse_report_options(argc, argv, &opt) < 0)
        return -1;
    std::vector<report_run> runs;
    tally t;
    for (const char *path : opt.files)
        if (read_file(path, opt, &runs, &t) < 0)
            return -1;
    // Worked out once over the runs of all the files, so a unit's first run is found whichever
    // file holds it.
    std::vector<report_row> rows = report_rows(runs, opt.by);
    if (opt.as_json) {
        // Compact, on one line. The replace handler puts U+FFFD for bytes that are not UTF-8,
        // where dump would otherwise throw. The counts are inside the object, so no summary line
        // follows.
        say_line(json_of(rows, opt, t).dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        return 0;
    }
    print_table(rows, opt);
    say_format("%s records read, %s lines skipped (not a record), %s half lines at the end of a file\n",
               std::to_string(t.records).c_str(), std::to_string(t.skipped).c_str(),
               std::to_string(t.half_lines).c_str());
    return 0;
}
