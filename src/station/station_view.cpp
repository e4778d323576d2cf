// Stand-in for the live view: no terminal is ever taken, so every station
// run writes plain lines.
#include "station/station_view.h"

#include <cstdio>

int view_open()
{
    return 0;
}

void view_draw(const port_row *, size_t, const char *) {}

void view_close() {}

void format_row(const port_row &row, char *out, size_t out_bytes, size_t width)
{
    size_t n = width + 1 < out_bytes ? width + 1 : out_bytes;
    snprintf(out, n, "%s %s %s %s", row.port, row.label, row.phase, row.verdict);
}
