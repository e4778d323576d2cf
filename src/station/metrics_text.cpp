// The station's numbers as Prometheus text exposition (format 0.0.4): each
// family with its HELP and TYPE lines, label values escaped as the format
// asks and made UTF-8, every sample of a family present from the start.
#include "station/metrics_text.h"

#include <cerrno>
#include <cstdio>
#include <iconv.h>

namespace {

constexpr const char *port_metric_words[port_metric_count] = {"absent", "settling", "running",
                                                              "ok",     "failed",   "ignored"};
constexpr const char replacement_utf8[] = "\xEF\xBF\xBD";  // U+FFFD

// Opens a family and so comes before its samples. The help text goes out as it is, unescaped, so
// it must hold no line feed or backslash.
void family(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The bytes as UTF-8, each byte that starts no valid sequence as U+FFFD:
// the collector refuses a file whose label values are not UTF-8. glibc's
// converter distinguishes valid sequences from invalid ones.
std::string as_utf8(const char *text)
{
    std::string in(text), out;
    iconv_t cd = iconv_open("UTF-8", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))  // NOLINT(performance-no-int-to-ptr): iconv_open's failure value
        return in;
    char *from = in.data();
    size_t left = in.size();
    char buf[256];
    while (left > 0) {
        char *to = buf;
        size_t room = sizeof buf;
        size_t done = iconv(cd, &from, &left, &to, &room);
        out.append(buf, static_cast<size_t>(to - buf));
        if (done == static_cast<size_t>(-1) && errno != E2BIG) {
            out += replacement_utf8;
            from++;
            left--;
        }
    }
    iconv_close(cd);
    return out;
}

// A label value between its quotes: backslash, double quote and line feed
// escaped, as the format asks; nothing else.
void label_value(std::string &out, const char *value)
{
    out += '"';
    // Going byte by byte cannot split a character, as the bytes of a multi-byte UTF-8 sequence are
    // all 0x80 or above.
    for (char c : as_utf8(value)) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    out += '"';
}

// labels is either empty or the whole set with its braces, its values already escaped.
void sample(std::string &out, const char *name, const char *labels, const char *value)
{
    out += name;
    out += labels;
    out += ' ';
    out += value;
    out += '\n';
}

std::string count_text(uint64_t n)
{
    return std::to_string(n);
}

// Seconds from milliseconds, exactly: "86.100".
std::string seconds_text(uint64_t ms)
{
    char text[32];
    // The zeros of %03 count: 5007 ms is "5.007", not "5.7".
    snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
             static_cast<unsigned long long>(ms % 1000));
    return text;
}

void station_families(std::string &out, const station_metrics &m)
{
    family(out, "zimflash_station_up", "gauge", "1 while the station runs; 0 once it has ended.");
    sample(out, "zimflash_station_up", "", m.up ? "1" : "0");
    family(out, "zimflash_build_info", "gauge", "The tool's version and the SHA-256 of the image it writes.");
    std::string labels = "{version=";
    label_value(labels, m.version);
    labels += ",image_sha256=";
    label_value(labels, m.image_sha256);
    // An empty label is no label to Prometheus: a station without --pubkey
    // writes none.
    if (m.signature_key_id[0] != '\0') {
        labels += ",signature_key_id=";
        label_value(labels, m.signature_key_id);
    }
    labels += '}';
    sample(out, "zimflash_build_info", labels.c_str(), "1");
}

void run_families(std::string &out, const station_metrics &m)
{
    family(out, "zimflash_runs_total", "counter",
           "Runs ended, by result: ok; refused before any flash command; failed after one; "
           "interrupted by SIGINT, SIGTERM or SIGHUP.");
    for (size_t i = 0; i < run_result_count; i++) {
        std::string labels = std::string("{result=\"") + result_word(static_cast<run_result>(i)) + "\"}";
        sample(out, "zimflash_runs_total", labels.c_str(), count_text(m.runs[i]).c_str());
    }
    family(out, "zimflash_last_success_timestamp_seconds", "gauge",
           "When the last run that updated a device ended, in seconds since the epoch; 0 before the first.");
    // The zero test also keeps a negative time from the cast to unsigned. The temporary string
    // lives until sample returns, so its c_str() holds.
    sample(out, "zimflash_last_success_timestamp_seconds", "",
           m.last_success_unix_ms <= 0 ? "0" : seconds_text(static_cast<uint64_t>(m.last_success_unix_ms)).c_str());
}

// in_bucket counts each run once, while the format wants each bucket to include all smaller ones,
// hence the running sum. Runs of 1.5 s and 86.1 s give 0 at le="1", 1 from "2" to "75", and 2 from
// "90" on.
void duration_family(std::string &out, const station_metrics &m)
{
    family(out, "zimflash_run_duration_seconds", "histogram",
           "How long each run took, from its start to its end, whatever its result.");
    uint64_t below = 0;
    // One round more than there are bounds: the last is +Inf, for runs longer than the highest
    // bound.
    for (size_t i = 0; i <= run_duration_bucket_count; i++) {
        below += m.in_bucket[i];
        char labels[32];
        if (i < run_duration_bucket_count)
            snprintf(labels, sizeof labels, "{le=\"%g\"}", run_duration_bounds_s[i]);
        else
            snprintf(labels, sizeof labels, "{le=\"+Inf\"}");
        sample(out, "zimflash_run_duration_seconds_bucket", labels, count_text(below).c_str());
    }
    sample(out, "zimflash_run_duration_seconds_sum", "", seconds_text(m.duration_sum_ms).c_str());
    // After the loop below is the total of all buckets, so the count equals the +Inf bucket, as a
    // histogram requires.
    sample(out, "zimflash_run_duration_seconds_count", "", count_text(below).c_str());
}

void port_family(std::string &out, const station_metrics &m)
{
    family(out, "zimflash_port_state", "gauge",
           "Each port the station has seen: 1 for the state it is in, 0 for the others.");
    for (const metrics_port &mp : m.ports) {
        std::string port_labels = "{port=";
        label_value(port_labels, mp.port);
        port_labels += ",label=";
        label_value(port_labels, mp.label);
        for (size_t s = 0; s < port_metric_count; s++) {
            std::string labels = port_labels + ",state=\"" + port_metric_words[s] + "\"}";
            sample(out, "zimflash_port_state", labels.c_str(), static_cast<size_t>(mp.state) == s ? "1" : "0");
        }
    }
}

}  // namespace

std::string metrics_text(const station_metrics &m)
{
    std::string out;
    station_families(out, m);
    run_families(out, m);
    duration_family(out, m);
    port_family(out, m);
    return out;
}
