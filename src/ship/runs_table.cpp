// The shipper's side of PostgreSQL: the connection, the table and the
// inserts. The server computes each row's columns from the record's JSON,
// so that the row and its record can never disagree.
#include "ship/runs_table.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstring>

namespace {

PGconn *conn = nullptr;
bool said_down = false;

// Schema 1 records had no run id: such a record is known by its bytes,
// which the station never rewrites.
constexpr const char *create_sql = R"(
CREATE TABLE IF NOT EXISTS zimflash_runs (
    run_id        text PRIMARY KEY,
    schema        integer NOT NULL,
    station       text,
    mode          text,
    port          text,
    usb_serial    text,
    label         text,
    unit          text,
    image_sha256  text,
    started       timestamptz,
    ended         timestamptz,
    duration_ms   bigint,
    result        text,
    failure       text,
    device_state  text,
    exit_status   integer,
    record        jsonb NOT NULL,
    shipped_at    timestamptz NOT NULL DEFAULT now()
))";

constexpr const char *insert_sql = R"(
INSERT INTO zimflash_runs (run_id, schema, station, mode, port, usb_serial, label, unit, image_sha256,
    started, ended, duration_ms, result, failure, device_state, exit_status, record)
SELECT coalesce(r->>'run_id', 'sha256:' || encode(sha256(convert_to(l, 'UTF8')), 'hex')),
    (r->>'schema')::integer, r->>'station', r->>'mode', r->>'port', r->'usb'->>'serial',
    r->>'label', r->>'unit', r->'image'->>'sha256',
    (r->>'started')::timestamptz, (r->>'ended')::timestamptz, (r->>'duration_ms')::bigint,
    r->>'result', r->>'failure', r->>'device_state', (r->>'exit')::integer, r
FROM (SELECT l, l::jsonb AS r FROM string_to_table(rtrim($1, E'\n'), E'\n') AS l) AS lines
ON CONFLICT (run_id) DO NOTHING)";

// libpq's messages end in a newline and may run over several lines; the
// first says what happened, and never holds a password.
void say_down(const char *what)
{
    if (said_down)
        return;
    std::string first(what, strcspn(what, "\n"));
    printf("zimflash-ship: the database cannot take records: %s; the records wait in their files\n", first.c_str());
    said_down = true;
}

void say_up()
{
    if (said_down)
        printf("zimflash-ship: the database takes records again\n");
    said_down = false;
}

void drop_connection()
{
    if (conn != nullptr)
        PQfinish(conn);
    conn = nullptr;
}

// 0 when the statement did its work, else -1 with the state noted.
int exec_ok(PGresult *res, const char **error_class)
{
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        PQclear(res);
        return 0;
    }
    const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    // 22: the data (a field that is not its column's type); 23: a constraint.
    static char cls[3];
    snprintf(cls, sizeof cls, "%.2s", state != nullptr ? state : "");
    *error_class = cls;
    PQclear(res);
    return -1;
}

bool is_data_error(const char *error_class)
{
    return strcmp(error_class, "22") == 0 || strcmp(error_class, "23") == 0;
}

int run(const char *sql)
{
    const char *cls = "";
    if (exec_ok(PQexec(conn, sql), &cls) == 0)
        return 0;
    say_down(PQerrorMessage(conn));
    drop_connection();
    return -1;
}

int insert(const char *lines, const char **error_class)
{
    const char *params[1] = {lines};
    return exec_ok(PQexecParams(conn, insert_sql, 1, nullptr, params, nullptr, nullptr, 0), error_class);
}

// One line at a time, after the batch was refused as data: the lines the
// database takes are stored, each other one is named and left out.
int send_one_by_one(const std::string &lines, const std::vector<uint64_t> &offsets, const std::string &path)
{
    size_t at = 0;
    for (uint64_t offset : offsets) {
        size_t nl = lines.find('\n', at);
        std::string line = lines.substr(at, nl - at);
        at = nl + 1;
        const char *cls = "";
        if (insert(line.c_str(), &cls) == 0)
            continue;
        if (!is_data_error(cls)) {
            say_down(PQerrorMessage(conn));
            drop_connection();
            return -1;
        }
        printf("zimflash-ship: %s: the record at byte %s is not stored: %s", path.c_str(),
               std::to_string(offset).c_str(), PQerrorMessage(conn));
    }
    return 0;
}

}  // namespace

int conninfo_has_password(const char *conninfo)
{
    char *err = nullptr;
    PQconninfoOption *opts = PQconninfoParse(conninfo, &err);
    if (opts == nullptr) {
        printf("zimflash-ship: --db does not parse: %s", err != nullptr ? err : "out of memory\n");
        PQfreemem(err);
        return -1;
    }
    int has = 0;
    for (PQconninfoOption *o = opts; o->keyword != nullptr; o++)
        if (strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0')
            has = 1;
    PQconninfoFree(opts);
    return has;
}

int table_connect(const char *conninfo)
{
    if (conn != nullptr && PQstatus(conn) == CONNECTION_OK)
        return 0;
    drop_connection();
    conn = PQconnectdb(conninfo != nullptr ? conninfo : "");
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        say_down(conn != nullptr ? PQerrorMessage(conn) : "out of memory");
        drop_connection();
        return -1;
    }
    // A checkpoint is written only once the commit is on the server's disk,
    // whatever the role's or the database's settings say.
    if (PQsetClientEncoding(conn, "UTF8") != 0 || run("SET synchronous_commit TO on") < 0 ||
        run("SET client_min_messages TO warning") < 0 || run(create_sql) < 0)
        return -1;
    say_up();
    return 0;
}

send_outcome table_send(const std::string &lines, const std::vector<uint64_t> &offsets, const std::string &path)
{
    if (lines.empty())
        return send_outcome::stored;
    if (conn == nullptr)
        return send_outcome::unreachable;
    const char *cls = "";
    if (insert(lines.c_str(), &cls) == 0)
        return send_outcome::stored;
    if (is_data_error(cls) && send_one_by_one(lines, offsets, path) == 0)
        return send_outcome::stored;
    if (conn != nullptr) {
        say_down(PQerrorMessage(conn));
        drop_connection();
    }
    return send_outcome::unreachable;
}
