// A record file followed line by line: where its shipped part ends, the
// whole lines after it, and the file that takes its place when it rotates
// (renamed and created anew, or truncated). A run of the station opens the
// record file when it starts and appends when it ends, so the file renamed
// away is followed too, for as long as a run may last.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct file_part {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t offset = 0;   // every line before it is in the table
    std::string head;      // the file's first bytes, for its checkpoint
    uint64_t grew_ms = 0;  // when it was last seen to grow (the previous part)
};

struct followed_file {
    std::string path;        // absolute
    std::string checkpoint;  // its checkpoint's path
    file_part current;       // fd -1 while there is no file at path
    file_part previous;      // the file before the last rotation, fd -1 once done
    bool said_missing = false;
};

// Whole lines read past a part's offset, each a record to ship, and where
// the read ended; lines that are no JSON object are skipped and counted.
struct line_batch {
    std::string lines;                   // the records, each ended by '\n'
    std::vector<uint64_t> line_offsets;  // where each begins in the file
    uint64_t end;
    size_t unreadable;
};

// At start: the checkpoint, and the files it names, which may have been
// renamed beside path while the shipper was down. 0, or -1 after the one line.
int follow_start(const char *state_dir, const char *path, followed_file *f);
// Reads up to a batch of whole lines past part's offset. 0 (b->end ==
// part->offset when there is nothing new), or -1 after the one line.
int follow_read(const followed_file *f, file_part *part, line_batch *b);
// With nothing new in the current part: 1 when the file was truncated or
// the path now holds another file, whose start is then the place to read
// (the old one becomes the previous part); 0 when it is as it was; -1
// after the one line.
int follow_rotation(followed_file *f);
// With nothing new in the previous part: lets it go once it has not grown
// for longer than any run lasts. 0, or -1 after the one line.
int follow_retire(followed_file *f);
// Notes that every line of part before end is in the table, and writes the
// checkpoint.
int follow_commit(followed_file *f, file_part *part, uint64_t end);
