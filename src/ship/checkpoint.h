// A followed file's checkpoint: which file (device and inode, and its first
// bytes, since a deleted file's inode is given to the next one) and how far
// into it every line is in the table; and the same of the file before its
// last rotation, while runs that opened it before may still append to it.
// Written only after the transaction that holds those lines has committed.
#pragma once

#include <cstdint>
#include <string>

constexpr size_t checkpoint_head_bytes_max = 64;

struct file_place {
    uint64_t dev;
    uint64_t ino;
    uint64_t offset;
    std::string head;  // the file's first bytes, at most checkpoint_head_bytes_max
};

struct checkpoint {
    file_place current;
    bool has_previous;
    file_place previous;
};

// The checkpoint's path for a followed file: its absolute path, escaped into
// one file name, in state_dir. 0, or -1 after the one line.
int checkpoint_path(const char *state_dir, const std::string &file, std::string *out);
// 1 and *cp when one was written, 0 when there is none, -1 after the one line.
int checkpoint_load(const std::string &path, checkpoint *cp);
// Replaces it whole (a new file, synced, renamed, the folder synced): a
// kill at any moment leaves the old checkpoint or the new. 0, or -1 after
// the one line.
int checkpoint_save(const std::string &path, const checkpoint &cp);
