// A row of the station's view as text: its columns, its verdicts, and the cut
// to the terminal's width that must never split a character or let a label or
// a child's last line move the cursor.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "station/station_view.h"

namespace {

port_row make_row(const char *port, const char *label, const char *identity, const char *phase, int percent,
                  uint32_t elapsed_ms, const char *verdict) {
    port_row r{};
    snprintf(r.port, sizeof r.port, "%s", port);
    snprintf(r.label, sizeof r.label, "%s", label);
    r.identity = identity;
    r.phase = phase;
    r.percent = percent;
    r.elapsed_ms = elapsed_ms;
    snprintf(r.verdict, sizeof r.verdict, "%s", verdict);
    return r;
}

const std::string label_128(128, 'L');

struct row_case {
    const char *what;
    port_row row;
    size_t width;
    size_t out_bytes;
    std::string expected;
};

TEST(FormatRow, ColumnsVerdictsAndCuts)
{
    const row_case cases[] = {
        {"running, labelled", make_row("1-4.2", "slot-3", "flash", "write", 40, 12345, ""), 120, row_text_bytes,
         "1-4.2      slot-3       flash    write      40%   12.3 s"},
        {"no label, no percent", make_row("1-1", "", "boot", "wait", -1, 999, ""), 120, row_text_bytes,
         "1-1        boot     wait              0.9 s"},
        {"ok verdict", make_row("1-4.2", "slot-3", "flash", "read-back", 100, 86100, "ok 86.1 s"), 120,
         row_text_bytes, "1-4.2      slot-3       flash    read-back 100%   86.1 s  ok 86.1 s"},
        {"failed verdict: the child's \\r and escape are blanks",
         make_row("1-4.2", "", "flash", "write", 52, 7000, "FAILED: \rwrite addr [52%]\x1b[K"), 120, row_text_bytes,
         "1-4.2      flash    write      52%    7.0 s  FAILED:  write addr [52%] [K"},
        {"ignored: not on the bus, no time", make_row("3-2", "", "", "", -1, 0, "ignored"), 120, row_text_bytes,
         "3-2" + std::string(42, ' ') + "ignored"},
        {"long label cut to the width", make_row("1-4.2", label_128.c_str(), "flash", "write", 40, 0, ""), 40,
         row_text_bytes, "1-4.2      " + std::string(29, 'L')},
        {"long verdict cut to the width", make_row("1-1", "", "flash", "check", -1, 0, "FAILED: no reply"), 55,
         row_text_bytes, "1-1        flash    check             0.0 s  FAILED: no"},
        {"cut in the padding leaves no blanks", make_row("1-1", "", "flash", "write", 5, 0, ""), 13,
         row_text_bytes, "1-1        fl"},
        {"width 0", make_row("1-1", "", "flash", "write", 5, 0, ""), 0, row_text_bytes, ""},
        {"cut to the buffer", make_row("1-4.2", "slot-3", "flash", "write", 40, 0, ""), 120, 9, "1-4.2"},
        {"two-byte UTF-8 is one column", make_row("1-1", "Platz-\xc3\xa4", "", "", -1, 0, "x"), 20,
         row_text_bytes, "1-1        Platz-\xc3\xa4"},
        {"a wide character is not split", make_row("1-1", "\xe6\xa7\xbd", "", "", -1, 0, ""), 12, row_text_bytes,
         "1-1"},
        {"a wide character that fits", make_row("1-1", "\xe6\xa7\xbd-1", "", "", -1, 0, ""), 13, row_text_bytes,
         "1-1        \xe6\xa7\xbd"},
        {"bytes that are not UTF-8, and C1 controls", make_row("1-1", "\xff\xe6\xa7\xc2\x9b", "", "", -1, 0, ""),
         120, row_text_bytes, "1-1        ???"},
    };
    for (const row_case &c : cases) {
        char out[row_text_bytes + 1];
        memset(out, '#', sizeof out);
        format_row(c.row, out, c.out_bytes, c.width);
        EXPECT_EQ(std::string(out), c.expected) << c.what;
    }
}

}  // namespace
