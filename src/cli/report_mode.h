// zimflash report: the yield figures of record files, for a station with no
// database, as the views over zimflash-ship's table give them.
#pragma once

// argv[0] is "report"; the options and the files follow. 0, or -1 after the
// one line that says what could not be read or parsed.
int report_mode(int argc, char **argv);
