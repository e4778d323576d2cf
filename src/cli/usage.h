// The usage, one synopsis per mode, printed whole by --help; a wrong command
// line is answered by its own line and one that points to --help.
#pragma once

void print_help();
// What ends the one line of every complaint about the command line.
void print_try_help();
