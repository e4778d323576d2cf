// Standard output through a stream of the tool's own that hands every byte
// on to descriptor 1 unchanged, buffered as stdout would have been, and keeps
// the last line: the verdict that the result record repeats.
#pragma once

#include <string>

// From here on stdout is the tap; 0 (also when it is already), or -1 (stdout
// left as it was) when the stream cannot be made.
int last_line_start();
// stdout flushed and given back; the last line printed since the start,
// without its newline, carriage returns and progress before it included.
// When bytes follow the last newline, they are the last line.
std::string last_line_stop();
