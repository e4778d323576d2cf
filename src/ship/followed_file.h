// A record file followed line by line: where its shipped part ends, the
// whole lines after it, and the file that takes its place when it rotates
// (renamed and created anew, or truncated).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct followed_file {
    std::string path;        // absolute
    std::string checkpoint;  // its checkpoint's path
    int fd;                  // -1 while there is no file at path
    dev_t dev;
    ino_t ino;
    uint64_t offset;  // every line before it is in the table
    std::string head; // the open file's first bytes, for its checkpoint
    bool said_missing;
};

// Whole lines read past a file's offset, each a record to ship, and where
// the read ended; lines that are no JSON object are skipped and counted.
struct line_batch {
    std::string lines;                  // the records, each ended by '\n'
    std::vector<uint64_t> line_offsets; // where each begins in the file
    uint64_t end;
    size_t unreadable;
};

// At start: the checkpoint, and the file it names, which may have been
// renamed beside path while the shipper was down; that one is finished
// first. 0, or -1 after the one line.
int follow_start(const char *state_dir, const char *path, followed_file *f);
// Reads up to a batch of whole lines past f's offset. 0 (b->end ==
// f->offset when there is nothing new), or -1 after the one line.
int follow_read(followed_file *f, line_batch *b);
// With nothing new to read: 1 when the file was truncated or the path now
// holds another file (after this one's last line), whose start is then the
// place to read; 0 when it is as it was; -1 after the one line.
int follow_rotation(followed_file *f);
// Notes that every line before end is in the table, and writes the checkpoint.
int follow_commit(followed_file *f, uint64_t end);
