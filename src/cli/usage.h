// The usage, one synopsis per mode, printed whole by --help; a wrong command
// line is answered by its own line and one that points to --help.
#pragma once

#include <cstdio>

void print_help(FILE *to);
// What ends the one line of every complaint about the command line.
void print_try_help(FILE *to);
