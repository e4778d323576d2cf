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

namespace {

using json = nlohmann::ordered_json;

constexpr const char *report_usage =
    "usage: zimflash report [--by KEY[,KEY]...] [--since YYYY-MM-DD] [--json] FILE...\n"
    "  KEY: image, station, port, failure or day\n";
constexpr const char *key_names[report_key_count] = {"image", "station", "port", "failure", "day"};
// A person reads an image by the start of its SHA-256, as git shows commits.
constexpr size_t image_shown_chars = 12;
constexpr size_t date_chars = 10;

struct report_options {
    std::vector<report_key> by = {report_key::image};
    std::string since;
    bool as_json = false;
    std::vector<const char *> files;
};

struct tally {
    uint64_t records = 0, skipped = 0, half_lines = 0;
};

int parse_by(const char *list, std::vector<report_key> *by)
{
    by->clear();
    std::string rest = list;
    size_t at = 0;
    while (at <= rest.size()) {
        size_t comma = rest.find(',', at);
        std::string word = rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t k = 0;
        while (k < report_key_count && word != key_names[k])
            k++;
        if (k == report_key_count) {
            printf("--by takes image, station, port, failure or day, comma-separated: %s\n", shown(list).text);
            return -1;
        }
        by->push_back(static_cast<report_key>(k));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return 0;
}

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

int parse_report_options(int argc, char **argv, report_options *opt)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; i++) {
        const char *a = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(a, "--json") == 0) {
            opt->as_json = true;
        } else if (strcmp(a, "--by") == 0 && has_value) {
            if (parse_by(argv[++i], &opt->by) < 0)
                return -1;
        } else if (strcmp(a, "--since") == 0 && has_value) {
            if (!is_date(argv[++i])) {
                printf("--since takes a date, YYYY-MM-DD: %s\n", shown(argv[i]).text);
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

std::string text_of(const json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A schema 1 record has no run id: it is known by its line's SHA-256, as in
// zimflash-ship's table.
std::string line_id(const char *line, size_t n)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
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
    json j = json::parse(line, line + n, nullptr, false);
    if (!j.is_object())
        return -1;
    auto duration = j.find("duration_ms");
    r->started = text_of(j, "started");
    r->result = text_of(j, "result");
    if (duration == j.end() || !duration->is_number_unsigned() || r->started.size() < date_chars || r->result.empty() ||
        !j.contains("mode"))
        return -1;
    if (text_of(j, "mode") != "update" || r->started < opt.since)
        return 0;
    r->duration_ms = duration->get<uint64_t>();
    r->day = r->started.substr(0, date_chars);
    r->station = text_of(j, "station");
    r->port = text_of(j, "port");
    r->failure = r->result == "ok" ? std::string() : text_of(j, "failure");
    if (r->result != "ok" && r->failure.empty())
        r->failure = "unknown";
    auto image = j.find("image");
    r->image = image != j.end() && image->is_object() ? text_of(*image, "sha256") : std::string();
    r->unit = text_of(j, "unit");
    auto usb = j.find("usb");
    if (r->unit.empty() && usb != j.end() && usb->is_object())
        r->unit = text_of(*usb, "serial");
    r->run_id = text_of(j, "run_id");
    if (r->run_id.empty())
        r->run_id = line_id(line, n);
    return 1;
}

int read_file(const char *path, const report_options &opt, std::vector<report_run> *runs, tally *t)
{
    // O_NONBLOCK: a FIFO at the path is refused, never waited on.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        printf("Record file %s cannot be read: %s\n", shown(path).text,
               errno == EINVAL ? "not a regular file" : strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        if (line[n - 1] != '\n') {
            t->half_lines++;
            break;
        }
        if (n == 1)
            continue;
        report_run r;
        int got = run_of(line, static_cast<size_t>(n - 1), opt, &r);
        t->records += got >= 0;
        t->skipped += got < 0;
        if (got > 0)
            runs->push_back(std::move(r));
    }
    int err = ferror(f) ? errno : 0;
    free(line);
    fclose(f);
    if (err != 0) {
        printf("Record file %s cannot be read: %s\n", shown(path).text, strerror(err));
        return -1;
    }
    return 0;
}

std::string shown_key(report_key k, const std::string &v)
{
    if (v.empty())
        return "-";
    return k == report_key::image ? v.substr(0, image_shown_chars) : v;
}

std::string fmt(const char *format, double v)
{
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}

std::string share(uint64_t part, uint64_t whole)
{
    return whole == 0 ? "-" : fmt("%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::vector<std::vector<std::string>> table_of(const std::vector<report_row> &rows, const report_options &opt)
{
    std::vector<std::vector<std::string>> cells(1);
    for (report_key k : opt.by) {
        std::string name = key_names[static_cast<size_t>(k)];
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
            out += c < opt.by.size() ? line[c] + pad : pad + line[c];
            out += c + 1 < line.size() ? "  " : "";
        }
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        puts(out.c_str());
    }
}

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
    std::vector<report_row> rows = report_rows(runs, opt.by);
    if (opt.as_json) {
        puts(json_of(rows, opt, t).dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        return 0;
    }
    print_table(rows, opt);
    printf("%s records read, %s lines skipped (not a record), %s half lines at the end of a file\n",
           std::to_string(t.records).c_str(), std::to_string(t.skipped).c_str(), std::to_string(t.half_lines).c_str());
    return 0;
}
