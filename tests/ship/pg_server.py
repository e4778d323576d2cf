"""A PostgreSQL 15 of the test's own: initdb into a temporary folder as
nobody (initdb refuses root), listening on a Unix socket in that folder only,
stopped at the end. Shared by the shipper's and the views' tests."""
import json
import os
import shutil
import subprocess
import tempfile

PG_BIN = "/usr/lib/postgresql/15/bin"
PG_USER = "zf"


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zimflash-pg.")
        os.chmod(self.dir, 0o755)
        shutil.chown(self.dir, "nobody", "nogroup")
        self.data = os.path.join(self.dir, "data")
        self._as_nobody(["initdb", "-D", self.data, "-A", "trust", "-U", PG_USER, "-E", "UTF8"])
        self.start()

    def _as_nobody(self, argv):
        subprocess.run(["runuser", "-u", "nobody", "--", os.path.join(PG_BIN, argv[0])] + argv[1:],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir)

    def start(self):
        self._as_nobody(["pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "log"),
                         "-o", f"-k {self.dir} -c listen_addresses=''", "-w", "start"])

    def stop(self):
        self._as_nobody(["pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop"])

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir)

    def conninfo(self, db):
        return f"host={self.dir} user={PG_USER} dbname={db}"

    def create_db(self, db):
        self.sql("postgres", f"CREATE DATABASE {db}")

    def sql(self, db, text):
        """The rows of a query, each a list of fields as psql prints them."""
        out = subprocess.run(["psql", "-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                              "-d", self.conninfo(db), "-c", text],
                             check=True, capture_output=True, text=True).stdout
        return [line.split("\t") for line in out.splitlines()]

    def sql_file(self, db, path):
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.conninfo(db), "-f", path],
                       check=True, capture_output=True, text=True)

    def records(self, db):
        """run_id -> the stored record, as Python reads its JSON."""
        return {r[0]: json.loads(r[1]) for r in self.sql(db, "SELECT run_id, record FROM zimflash_runs")}
