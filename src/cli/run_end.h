// The end of every mode's run: where a stop by signal becomes the tool's end.
#pragma once

// A failure that a stop by signal caused ends the tool by that signal, after
// interrupted_line, which shows the operator what the flash now needs (null
// for a mode that installs no handlers). Otherwise 0, or -1 for a failure,
// a record that --result asked for and that is not on disk included.
int end_run(int ret, const char *interrupted_line);
