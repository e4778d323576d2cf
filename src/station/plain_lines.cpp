// Whole lines for a pipe or a file, each in one write.
#include "station/plain_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "device/usb_port.h"
#include "station/station_view.h"

namespace {

// A port, a label, "FAILED: " and the child's last line fit.
constexpr size_t plain_line_bytes = port_text_bytes + label_bytes_max + verdict_bytes_max + 4;

// A write cut short by a signal goes on with the rest; output that cannot be
// written (a closed pipe) is given up, as the tool's own lines are.
void write_whole(const char *text, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// The text and its newline, cut to a line's room.
void write_line(char (&line)[plain_line_bytes], int n)
{
    size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len] = '\n';
    write_whole(line, len + 1);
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
