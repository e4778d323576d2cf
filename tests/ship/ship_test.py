"""zimflash-ship against a real PostgreSQL 15 of the test's own: the table
holds each record of the files exactly once, through half lines, unreadable
lines, the database stopped, the shipper killed with SIGKILL, and files
rotated both ways; the yield views and `zimflash report` over the same
files give the same figures; and the records of real runs, three stations
under the umockdev testbed with power cuts. Usage: ship_test.py
ZIMFLASH_SHIP ZIMFLASH [ZIMFLASH_TRY]"""
import collections
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_server  # noqa: E402
import records  # noqa: E402
import yield_figures  # noqa: E402
from yield_figures import key_of  # noqa: E402

SHIP = None
ZIMFLASH = None
TRY = None
SERVER = None
# The README sends the reader to docs/station.md for many stations.
STATION_DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "station.md")
VIEWS_SQL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "sql",
                         "zimflash_views.sql")
# How long a wait for the shipper may take before the test gives up; never
# a figure the test asserts.
WAIT_LIMIT_S = 90
# The database's outage while the runs go on.
OUTAGE_S = 30


def append(path, lines):
    with open(path, "a") as f:
        for line in lines:
            f.write(line + "\n")


class ShipTest(unittest.TestCase):
    db_counter = 0

    def setUp(self):
        ShipTest.db_counter += 1
        self.db = f"ship_{os.getpid()}_{ShipTest.db_counter}"
        SERVER.create_db(self.db)
        self.dir = tempfile.mkdtemp(prefix="zimflash-ship.")
        self.state = os.path.join(self.dir, "state")
        os.mkdir(self.state)
        self.file = os.path.join(self.dir, "records.jsonl")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.log.close()
        subprocess.run(["rm", "-rf", self.dir])

    def argv(self, *extra, files=None):
        return [SHIP, "--db", SERVER.conninfo(self.db), "--state", self.state, *extra, *(files or [self.file])]

    def once(self, files=None):
        p = subprocess.run(self.argv("--once", files=files), capture_output=True, text=True, timeout=WAIT_LIMIT_S)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def follow(self, files=None):
        log = open(os.path.join(self.dir, f"ship.{len(self.procs)}.log"), "w+")
        p = subprocess.Popen(self.argv(files=files), stdout=log, stderr=subprocess.STDOUT)
        p.log = log
        self.procs.append(p)
        return p

    def count(self):
        return int(SERVER.sql(self.db, "SELECT count(*) FROM zimflash_runs")[0][0]) if self.has_table() else 0

    def has_table(self):
        return SERVER.sql(self.db, "SELECT to_regclass('zimflash_runs') IS NOT NULL")[0][0] == "t"

    def wait_count(self, n):
        """Waits for n rows, at most WAIT_LIMIT_S, then asserts them."""
        deadline = time.monotonic() + WAIT_LIMIT_S
        while self.count() < n and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.count(), n)

    def assert_exactly(self, lines):
        """The table holds each line once, no other, field for field."""
        keys = [key_of(line) for line in lines]
        self.assertEqual(len(set(keys)), len(keys), "the test's own lines repeat a run id")
        rows = SERVER.sql(self.db, "SELECT count(*), count(DISTINCT run_id) FROM zimflash_runs")
        self.assertEqual(rows[0], [str(len(lines))] * 2)
        stored = SERVER.records(self.db)
        self.assertEqual(set(stored), set(keys))
        for key, line in zip(keys, lines):
            self.assertEqual(stored[key], json.loads(line), key)
        # The query columns are the record's own fields.
        cols = SERVER.sql(self.db, "SELECT run_id, schema, coalesce(station, '-'), coalesce(port, '-'), "
                                   "coalesce(usb_serial, '-'), coalesce(unit, '-'), coalesce(image_sha256, '-'), "
                                   "to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
                                   "duration_ms, result, coalesce(failure, '-'), device_state, exit_status "
                                   "FROM zimflash_runs")
        for c in cols:
            r = stored[c[0]]
            want = [c[0], str(r["schema"]), r.get("station") or "-", r["port"] or "-",
                    (r.get("usb") or {}).get("serial") or "-", r["unit"] or "-",
                    r["image"].get("sha256") or "-", r["started"], str(r["duration_ms"]), r["result"],
                    r.get("failure") or "-", r["device_state"], str(r["exit"])]
            self.assertEqual(c, want)


class Exactly(ShipTest):
    def test_both_schemas_half_line_and_unreadable_lines(self):
        lines = records.lines(300)
        self.assertTrue(any('"schema":1' in line for line in lines) and any('"schema":2' in line for line in lines))
        bad_type = json.loads(lines[5])
        bad_type["run_id"] = "a-record-the-table-refuses"
        bad_type["duration_ms"] = "slow"
        with open(self.file, "w") as f:
            for i, line in enumerate(lines[:200]):
                f.write(line + "\n")
                if i == 50:
                    f.write("not a record {\n\n[1, 2]\n" + json.dumps(bad_type) + "\n")
            f.write(lines[200][:40])
        out = self.once()
        # The empty line is no line; the other two are told, and the record
        # of the wrong type is named by its place, the rest of its batch stored.
        self.assertIn("2 line(s) that are no record skipped", out)
        self.assertRegex(out, r"the record at byte \d+ is not stored: .*bigint")
        self.assert_exactly(lines[:200])
        # The half line waited for its newline; then the rest comes, once.
        with open(self.file, "a") as f:
            f.write(lines[200][40:] + "\n")
        append(self.file, lines[201:])
        self.once()
        self.assert_exactly(lines)
        # Nothing new: nothing sent, the same table.
        self.once()
        self.assert_exactly(lines)

    def test_a_lost_checkpoint_sends_nothing_twice(self):
        lines = records.lines(120, seed=2)
        append(self.file, lines)
        self.once()
        for name in os.listdir(self.state):
            os.unlink(os.path.join(self.state, name))
        # Sent again, each line is dropped by its run id, not refused one by one.
        self.assertNotIn("not stored", self.once())
        self.assert_exactly(lines)

    def test_several_files_each_with_its_checkpoint(self):
        files = [os.path.join(self.dir, f"station-{i}.jsonl") for i in range(3)]
        all_lines = []
        for i, path in enumerate(files):
            lines = records.lines(80, seed=10 + i, stations=(f"bench-{i}",))
            append(path, lines)
            all_lines += lines
        self.once(files=files)
        self.assertEqual(len(os.listdir(self.state)), 3)
        self.assert_exactly(all_lines)

    def test_a_password_on_the_command_line_is_refused(self):
        p = subprocess.run([SHIP, "--db", SERVER.conninfo(self.db) + " password=secret", "--state", self.state,
                            "--once", self.file], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)
        self.assertIn("must not hold a password", p.stdout)
        self.assertNotIn("secret", p.stdout + p.stderr)
        self.assertFalse(self.has_table())


class Outage(ShipTest):
    def test_database_stopped_and_shipper_killed_twice(self):
        lines = records.lines(6000, seed=3)
        writer_done = threading.Event()

        def writer():
            for i in range(0, len(lines), 200):
                append(self.file, lines[i:i + 200])
                time.sleep(0.05)
            writer_done.set()

        append(self.file, lines[:3000])
        p = self.follow()
        time.sleep(0.3)
        p.send_signal(signal.SIGKILL)
        p.wait()
        p = self.follow()
        self.wait_count(3000)
        SERVER.stop()
        try:
            threading.Thread(target=writer).start()
            # Runs go on while the database is down; the records wait.
            time.sleep(OUTAGE_S)
            self.assertIsNone(p.poll())
        finally:
            SERVER.start()
        self.assertTrue(writer_done.wait(WAIT_LIMIT_S))
        # Killed again as soon as it ships once more, in its backlog.
        deadline = time.monotonic() + WAIT_LIMIT_S
        while self.count() == 3000 and time.monotonic() < deadline:
            time.sleep(0.05)
        p.send_signal(signal.SIGKILL)
        p.wait()
        p.log.seek(0)
        said = p.log.read()
        self.assertEqual(said.count("cannot take records"), 1, said)
        self.assertEqual(said.count("takes records again"), 1, said)
        self.assertNotIn("password", said)
        self.follow()
        self.wait_count(len(lines))
        self.assert_exactly(lines)


class Rotation(ShipTest):
    def test_renamed_and_created_anew_then_truncated(self):
        lines = records.lines(1000, seed=4)
        append(self.file, lines[:300])
        p = self.follow()
        self.wait_count(300)
        # Renamed and created anew, the old file grown once more first.
        append(self.file, lines[300:350])
        os.rename(self.file, self.file + ".1")
        append(self.file, lines[350:450])
        self.wait_count(450)
        # A run that opened the file before its rotation appends its record
        # to the renamed file when it ends.
        append(self.file + ".1", lines[900:910])
        self.wait_count(460)
        # Truncated (as copytruncate does) once shipped, then written anew
        # past where the shipper was before it looks again.
        p.send_signal(signal.SIGSTOP)
        os.truncate(self.file, 0)
        append(self.file, lines[450:500] + lines[920:1000])
        p.send_signal(signal.SIGCONT)
        self.wait_count(590)
        # Rotated while the shipper is down: the old file is found beside
        # the new one by its inode and finished first.
        p.terminate()
        self.assertEqual(p.wait(), 0)
        append(self.file + ".1", lines[910:920])
        append(self.file, lines[500:600])
        os.rename(self.file, self.file + ".2")
        append(self.file, lines[600:900])
        out = self.once()
        self.assertIn("rotated again: the file before the last rotation is no longer followed", out)
        self.assert_exactly(lines)


class Testbed(ShipTest):
    """Three stations, each `zimflash --all` over five simulated devices
    under umockdev, twice: 30 runs, with power cuts in the first round while
    the database is down, the shipper killed in the second, and one file
    rotated between them."""

    def station(self, k, cuts):
        work = os.path.join(self.dir, f"bench-{k}")
        os.makedirs(work, exist_ok=True)
        argv = [TRY, "--in", work]
        for cut in cuts:
            argv += ["--cut", cut]
        argv += ["5", "--", "zimflash", "--all", "--labels", "slots.txt", "--station", f"bench-{k}",
                 "--result", self.files[k], "image.bin"]
        return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def round(self, cuts):
        stations = [self.station(k, cuts) for k in range(3)]
        for p in stations:
            p.wait(timeout=WAIT_LIMIT_S)

    def test_thirty_runs_of_three_stations(self):
        if TRY is None:
            self.skipTest("the testbed's driver, zimflash_try, is not built")
        self.files = [os.path.join(self.dir, f"records-{k}.jsonl") for k in range(3)]
        p = self.follow(files=self.files)
        SERVER.stop()
        try:
            # Device 2 loses power during its check, device 5 during its write.
            self.round(["2:60", "5:150"])
        finally:
            SERVER.start()
        os.rename(self.files[0], self.files[0] + ".1")
        threading.Timer(2.0, lambda: p.send_signal(signal.SIGKILL)).start()
        self.round([])
        p.wait()
        self.follow(files=self.files)
        lines = []
        for path in [self.files[0] + ".1"] + self.files:
            with open(path) as f:
                lines += f.read().splitlines()
        self.assertEqual(len(lines), 30)
        results = [json.loads(line)["result"] for line in lines]
        # Each cut device's run failed and was recorded.
        self.assertEqual((results.count("ok"), results.count("failed")), (24, 6), results)
        self.wait_count(30)
        self.assert_exactly(lines)


def null(v):
    return None if v == "" else v


class Views(ShipTest):
    """The views of packaging/sql against the figures worked out from the
    files: records of both schemas over several days, with verify runs that
    must not count and units known by --unit, by serial alone, or not at all."""

    def setUp(self):
        super().setUp()
        self.lines = records.lines(1500, seed=7)
        for i in range(0, len(self.lines), 13):
            r = json.loads(self.lines[i])
            r["mode"] = "verify"
            self.lines[i] = json.dumps(r)
        append(self.file, self.lines)
        # What neither the table nor the report takes: a line that is no
        # record, and a half line at the end.
        with open(self.file, "a") as f:
            f.write("{not a record\n" + self.lines[0][:50])
        self.once()
        SERVER.sql_file(self.db, VIEWS_SQL)

    def report(self, *args):
        p = subprocess.run([ZIMFLASH, "report", "--json", *args, self.file], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout)
        out = json.loads(p.stdout)
        self.assertEqual((out["records"], out["skipped_lines"], out["half_lines"]), (len(self.lines), 1, 1))
        return out["rows"]

    def test_the_report_gives_the_views_figures(self):
        keys = ["image", "station", "port", "day"]
        rows = SERVER.sql(self.db, "SELECT image_sha256, station, port, day, runs, ok, failed, refused, "
                                   "interrupted, median_ms, p95_ms FROM zimflash_runs_daily")
        view = {tuple(null(x) for x in r[:4]): [int(x) for x in r[4:9]] + [float(r[9]), float(r[10])]
                for r in rows}
        report = {tuple(r[k] for k in keys): [r["runs"], r["ok"], r["failed"], r["refused"], r["interrupted"],
                                              r["median_ms"], r["p95_ms"]] for r in self.report("--by", ",".join(keys))}
        self.assertEqual(set(report), set(view))
        for k, v in view.items():
            self.assertEqual(report[k][:5], v[:5], k)
            self.assertAlmostEqual(report[k][5], v[5], places=6)
            self.assertAlmostEqual(report[k][6], v[6], places=6)
        rows = SERVER.sql(self.db, "SELECT image_sha256, station, port, day, failure, runs FROM zimflash_failures_daily")
        view = {tuple(null(x) for x in r[:5]): int(r[5]) for r in rows}
        report = {tuple(r[k] for k in keys + ["failure"]): r["runs"]
                  for r in self.report("--by", ",".join(keys + ["failure"]))}
        self.assertEqual(report, view)
        rows = SERVER.sql(self.db, "SELECT image_sha256, station, units, passed_first FROM zimflash_first_pass_yield")
        view = {(null(r[0]), null(r[1])): [int(r[2]), int(r[3])] for r in rows}
        report = {(r["image"], r["station"]): [r["units"], r["passed_first"]]
                  for r in self.report("--by", "image,station") if r["units"]}
        self.assertEqual(report, view)

    def test_the_docs_query_of_yield_per_image_this_week(self):
        with open(STATION_DOC) as f:
            query = re.search(r"^(SELECT image_sha256, sum\(runs\).*?;)$", f.read(), re.M | re.S).group(1)
        # The records' week, whenever the test runs.
        query = query.replace("now()", "timestamptz '2026-12-29 12:00Z'")
        rows = SERVER.sql(self.db, query)
        want = collections.Counter()
        for (image, _, _, day), figures in yield_figures.daily(self.lines).items():
            if day >= "2026-12-28":
                want[image] += figures[0]
        self.assertEqual({null(r[0]): int(r[1]) for r in rows}, dict(want))

    def test_the_report_since_a_day(self):
        rows = SERVER.sql(self.db, "SELECT station, sum(runs), sum(ok) FROM zimflash_runs_daily "
                                   "WHERE day >= '2026-12-29' GROUP BY station")
        view = {null(r[0]): [int(r[1]), int(r[2])] for r in rows}
        report = {r["station"]: [r["runs"], r["ok"]] for r in self.report("--by", "station", "--since", "2026-12-29")}
        self.assertEqual(report, view)

    def test_runs_and_durations_per_image_station_port_and_day(self):
        rows = SERVER.sql(self.db, "SELECT image_sha256, station, port, day, runs, ok, failed, refused, "
                                   "interrupted, median_ms, p95_ms FROM zimflash_runs_daily")
        got = {(null(r[0]), null(r[1]), r[2], r[3]): r[4:] for r in rows}
        want = yield_figures.daily(self.lines)
        self.assertGreater(len(want), 20)
        self.assertEqual(set(got), set(want))
        for k, w in want.items():
            self.assertEqual([int(x) for x in got[k][:5]], w[:5], k)
            self.assertAlmostEqual(float(got[k][5]), w[5], places=6)
            self.assertAlmostEqual(float(got[k][6]), w[6], places=6)

    def test_failures_by_word(self):
        rows = SERVER.sql(self.db, "SELECT image_sha256, station, port, day, failure, runs "
                                   "FROM zimflash_failures_daily")
        got = {(null(r[0]), null(r[1]), r[2], r[3], r[4]): int(r[5]) for r in rows}
        want = yield_figures.failures(self.lines)
        self.assertIn("unknown", {k[4] for k in want})
        self.assertEqual(got, want)

    def test_first_pass_yield_per_unit(self):
        rows = SERVER.sql(self.db, "SELECT image_sha256, station, units, passed_first, first_pass_yield "
                                   "FROM zimflash_first_pass_yield")
        got = {(null(r[0]), null(r[1])): [int(r[2]), int(r[3])] for r in rows}
        want = yield_figures.first_pass(self.lines)
        self.assertEqual(got, want)
        for r in rows:
            self.assertAlmostEqual(float(r[4]), int(r[3]) / int(r[2]), places=4)


def main():
    global SHIP, ZIMFLASH, TRY, SERVER
    SHIP = os.path.abspath(sys.argv.pop(1))
    ZIMFLASH = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and os.path.basename(sys.argv[1]) == "zimflash_try":
        TRY = os.path.abspath(sys.argv.pop(1))
    SERVER = pg_server.Server()
    try:
        prog = unittest.main(exit=False, verbosity=2)
    finally:
        SERVER.remove()
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
