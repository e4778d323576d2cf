"""A fleet on one machine: two stations, each `zimflash --watch --metrics`
over simulated devices under umockdev with a real node_exporter of its own
on a loopback port, scraped by a real Prometheus on 127.0.0.1 with the
package's rules, and their records shipped by zimflash-ship into a
PostgreSQL of the test's own. After the runs, Prometheus' sum by (result)
(zimflash_runs_total) equals the table's counts; once one station is
stopped, ZimflashStationDown fires for it within its for:, and not for the
other. Usage: fleet_test.py ZIMFLASH_SHIP ZIMFLASH_TRY RULES"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_server  # noqa: E402

SHIP = TRY = RULES = None
DEVICES = 4
# Waits give up after this long; never a figure the test asserts.
WAIT_LIMIT_S = 150


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, limit=WAIT_LIMIT_S):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.5)
    raise AssertionError(f"gave up waiting for {what}")


class Fleet(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zimflash-fleet.")
        self.procs = []
        self.server = pg_server.Server()
        self.server.create_db("fleet")

    def tearDown(self):
        # The stations first, by their own pids: the testbed's driver does
        # not pass a signal on to its command.
        for name in sorted(os.listdir(self.dir)):
            pid = os.path.join(self.dir, name, "pid")
            if name.startswith("bench-") and os.path.exists(pid):
                with open(pid) as f:
                    try:
                        os.kill(int(f.read()), signal.SIGTERM)
                    except ProcessLookupError:
                        pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            p.log.close()
        self.server.remove()
        shutil.rmtree(self.dir)

    def start(self, argv, name, **kw):
        log = open(os.path.join(self.dir, name + ".log"), "w")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, **kw)
        p.log = log
        self.procs.append(p)
        return p

    def station(self, k, cuts):
        work = os.path.join(self.dir, f"bench-{k}")
        prom = os.path.join(work, "prom")
        os.makedirs(prom)
        argv = [TRY, "--in", work]
        for cut in cuts:
            argv += ["--cut", cut]
        # The station in the background, its pid noted, so that the test
        # stops it alone, as systemctl stop would.
        argv += [str(DEVICES), "--", "sh", "-c",
                 f"zimflash --watch --station bench-{k} --metrics {prom}/zimflash.prom "
                 f"--result {work}/records.jsonl image.bin & echo $! >{work}/pid; wait"]
        self.start(argv, f"station-{k}")
        port = free_port()
        self.start(["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{port}",
                    "--collector.disable-defaults", "--collector.textfile",
                    f"--collector.textfile.directory={prom}"], f"node-exporter-{k}")
        return work, f"127.0.0.1:{port}"

    def prometheus(self, targets):
        port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            json.dump({"global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                       "rule_files": [RULES],
                       "scrape_configs": [{"job_name": "zimflash", "static_configs": [
                           {"targets": targets, "labels": {"line": "line-a"}}]}]}, f)
        self.start(["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.dir}/tsdb",
                    f"--web.listen-address=127.0.0.1:{port}"], "prometheus")
        self.prom = f"http://127.0.0.1:{port}"

    def api(self, path, **query):
        url = self.prom + path + ("?" + urllib.parse.urlencode(query) if query else "")
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return json.load(r)["data"]
        except OSError:
            return None

    def prometheus_counts(self):
        data = self.api("/api/v1/query", query="sum by (result) (zimflash_runs_total)")
        if data is None:
            return None
        return {s["metric"]["result"]: int(float(s["value"][1])) for s in data["result"] if s["value"][1] != "0"}

    def table_counts(self):
        if self.server.sql("fleet", "SELECT to_regclass('zimflash_runs') IS NOT NULL")[0][0] != "t":
            return {}
        return {r[0]: int(r[1]) for r in self.server.sql("fleet", "SELECT result, count(*) FROM zimflash_runs "
                                                                  "GROUP BY result")}

    def firing(self, alert):
        data = self.api("/api/v1/alerts")
        return [a["labels"] for a in (data or {}).get("alerts", [])
                if a["labels"]["alertname"] == alert and a["state"] == "firing"]

    def test_metrics_and_table_agree_and_a_stopped_station_is_down(self):
        # Station 0's device 2 loses power during its write.
        works, targets = zip(self.station(0, ["2:150"]), self.station(1, []))
        self.prometheus(list(targets))
        state = os.path.join(self.dir, "ship-state")
        os.mkdir(state)
        self.start([SHIP, "--db", self.server.conninfo("fleet"), "--state", state] +
                   [os.path.join(w, "records.jsonl") for w in works], "ship")

        total = 2 * DEVICES
        counts = wait_for("every run in the table", lambda: (c := self.table_counts()) and
                          sum(c.values()) == total and c)
        self.assertEqual(counts, {"ok": total - 1, "failed": 1})
        wait_for("Prometheus' counts equal to the table's", lambda: self.prometheus_counts() == counts)
        self.assertEqual(self.firing("ZimflashStationDown"), [])

        with open(os.path.join(works[1], "pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
        down = wait_for("ZimflashStationDown", lambda: self.firing("ZimflashStationDown"))
        self.assertEqual({a["instance"] for a in down}, {targets[1]})


def main():
    global SHIP, TRY, RULES
    SHIP, TRY, RULES = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    prog = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
