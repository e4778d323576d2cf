// The tool's voice: every message for the operator goes out through these,
// byte for byte as printf and puts would print it, and is noted in the run's
// ledger as it goes, so that the record, the last event and the station's
// row give the run's last line without reading standard output back.
#pragma once

#include <cstddef>
#include <string>

// As puts: the line, then a newline.
void say_line(const char *line);
// As printf.
void say_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// As printf, then flushed: a step of a progress line ("\rerase [N%]"), or a
// line the operator must see before a wait.
void say_progress(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The last line said since the ledger was last forgotten, without its
// newline, carriage returns and progress before it included; when bytes
// follow the last newline, they are the last line: the run's verdict, which
// the record and the last event repeat.
std::string said_last_line();
// Forgets the lines said, with the rest of the ledger (facts_reset).
void said_forget();
