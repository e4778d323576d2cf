"""The records' two readers over a backlog of 100,000 records (both
schemas, as tests/ship/records.py writes them): `zimflash report` (wall
time, CPU and peak memory) and `zimflash-ship --once` into a PostgreSQL 15
of its own, started as nobody on a Unix socket and stopped at the end
(records per second, CPU per record; the table's count checked).
Usage: records_bench.py ZIMFLASH ZIMFLASH_SHIP [RECORDS]"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "ship"))
import pg_server  # noqa: E402


def timed(argv):
    """Wall seconds, CPU seconds (user + system) and peak RSS in KiB of one run."""
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} ended {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    zimflash, ship = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    work = tempfile.mkdtemp(prefix="zimflash-records-bench.")
    try:
        path = os.path.join(work, "records.jsonl")
        # Written by a child of its own: the lines held here would count in
        # the peak memory of the programs this process starts.
        subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import records; "
                        "open(sys.argv[2], 'w').writelines(l + '\\n' for l in records.lines(int(sys.argv[3]), seed=42))",
                        os.path.join(here, "..", "tests", "ship"), path, str(n)], check=True)
        size_mib = os.path.getsize(path) / 2**20
        wall, cpu, rss = timed([zimflash, "report", "--by", "image,station,port,day", path])
        print(f"report: {n} records ({size_mib:.1f} MiB) in {wall:.3f} s wall, {cpu:.3f} s CPU, "
              f"peak {rss / 1024:.1f} MiB")
        server = pg_server.Server()
        try:
            server.create_db("bench")
            state = os.path.join(work, "state")
            os.mkdir(state)
            wall, cpu, rss = timed([ship, "--once", "--db", server.conninfo("bench"), "--state", state, path])
            stored = int(server.sql("bench", "SELECT count(*) FROM zimflash_runs")[0][0])
            if stored != n:
                sys.exit(f"the table holds {stored} of {n} records")
            print(f"ship: {n} records in {wall:.2f} s wall ({n / wall:.0f} records/s), "
                  f"{cpu * 1e6 / n:.1f} us CPU per record in the shipper, peak {rss / 1024:.1f} MiB")
        finally:
            server.remove()
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
