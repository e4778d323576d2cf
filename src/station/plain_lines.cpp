// Whole lines for a pipe or a file, each in one write.
#include "station/plain_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/usb_port.h"
#include "station/station_limits.h"
#include "station/station_out.h"
#include "station/station_view.h"

namespace {

// A port, a label, "FAILED: " and the child's last line fit.
constexpr size_t plain_line_bytes = port_text_bytes + sizeof(label_text::text) + verdict_bytes_max + 4;

// The text and its newline, cut to a line's room, to the output queue: a
// reader that stops reading never stops the station.
void write_line(char (&line)[plain_line_bytes], int n)
{
    size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len] = '\n';
    out_line(line, len + 1);
}

}  // namespace

void say_port(const char *port, const char *label, const char *text)
{
    char line[plain_line_bytes];
    write_line(line, snprintf(line, sizeof line - 1, "%s%s%s %s", port, label[0] != '\0' ? " " : "",
                              shown_label(label).text, text));
}

void say(const char *text)
{
    char line[plain_line_bytes];
    write_line(line, snprintf(line, sizeof line - 1, "%s", text));
}
