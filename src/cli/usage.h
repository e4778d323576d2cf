// The usage, one synopsis per mode: printed whole by --help and in one line
// after a wrong command line, so that the two always name the same modes.
#pragma once

void print_help();
// "usage: zimflash ..." to the end of its line.
void print_usage_line();
