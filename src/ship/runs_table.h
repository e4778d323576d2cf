// The table zimflash_runs in PostgreSQL, through libpq: one row per record,
// keyed by its run id, so that a record sent twice is stored once.
#pragma once

#include <string>
#include <vector>

#include <cstdint>

enum class send_outcome {
    stored,      // committed: every line is in the table, once
    unreachable  // the database is down, restarting, or refused us: nothing committed
};

// Connects (a conninfo string, or libpq's defaults: PG* variables, a service
// file, a passfile) and creates the table if it is missing. 0, or -1 after
// the one line, printed only when the state changes.
int table_connect(const char *conninfo);
// Stores the lines (each a JSON object and '\n') in one transaction. A line
// the database refuses as data (a field of the wrong type) is left out with
// one line naming path and its offset, so that it cannot hold up the rest.
send_outcome table_send(const std::string &lines, const std::vector<uint64_t> &offsets, const std::string &path);
// Whether --db's conninfo holds a password, which must not be on a command
// line; 1, 0, or -1 when it does not parse (its one line printed).
int conninfo_has_password(const char *conninfo);
