// Whole lines for a pipe or a file, each in one write.
#include "station/plain_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ledger/say.h"
#include "common/usb_port.h"
#include "station/station_limits.h"

namespace {

// A port, a label, "FAILED: " and the child's last line fit.
constexpr size_t plain_line_bytes = port_text_bytes + label_bytes_max + verdict_bytes_max + 4;

// The text and its newline, cut to a line's room.
void write_line(char (&line)[plain_line_bytes], int n)
{
    size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len] = '\n';
    say_at_once(line, len + 1);
}

}  // namespace

void say_port(const char *port, const char *label, const char *text)
{
    char line[plain_line_bytes];
    write_line(line, snprintf(line, sizeof line - 1, "%s%s%s %s", port, label[0] != '\0' ? " " : "", label, text));
}

void say(const char *text)
{
    char line[plain_line_bytes];
    write_line(line, snprintf(line, sizeof line - 1, "%s", text));
}
