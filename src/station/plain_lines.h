// The station's output where no live view is drawn (a pipe, a file,
// TERM=dumb): one whole line per event, "PORT[ LABEL] TEXT".
#pragma once

// Writes "PORT[ LABEL] TEXT\n" with one write(2), so that lines from many
// ports never mix; no "\r", no padding.
void say_port(const char *port, const char *label, const char *text);
// A line of the station's own, as say_port writes one.
void say(const char *text);
