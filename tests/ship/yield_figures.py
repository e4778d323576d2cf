"""The yield figures, worked out from record lines in Python, as the views
of packaging/sql and `zimflash report` must give them: only updates count,
days are UTC days of the start, percentiles interpolate as percentile_cont."""
import collections
import hashlib
import json


def key_of(line):
    r = json.loads(line)
    return r.get("run_id") or "sha256:" + hashlib.sha256(line.encode()).hexdigest()


def percentile(values, p):
    v = sorted(values)
    pos = p * (len(v) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (pos - lo) * (v[hi] - v[lo])


def updates(lines):
    out = []
    for line in lines:
        r = json.loads(line)
        if r["mode"] == "update":
            r["_key"] = key_of(line)
            out.append(r)
    return out


def daily(lines):
    """(image, station, port, day) -> [runs, ok, failed, refused, interrupted, median, p95]."""
    groups = collections.defaultdict(list)
    for r in updates(lines):
        groups[(r["image"].get("sha256"), r.get("station"), r["port"], r["started"][:10])].append(r)
    out = {}
    for k, rs in groups.items():
        d = [x["duration_ms"] for x in rs]
        out[k] = [len(rs)] + [sum(1 for x in rs if x["result"] == w) for w in
                              ("ok", "failed", "refused", "interrupted")] + [percentile(d, 0.5),
                                                                             percentile(d, 0.95)]
    return out


def failures(lines):
    """(image, station, port, day, failure) -> runs not ok."""
    out = collections.Counter()
    for r in updates(lines):
        if r["result"] != "ok":
            out[(r["image"].get("sha256"), r.get("station"), r["port"], r["started"][:10],
                 r.get("failure") or "unknown")] += 1
    return dict(out)


def first_pass(lines):
    """(image, station) of each unit's first update -> [units, passed first]."""
    first = {}
    for r in updates(lines):
        unit = r["unit"] or (r.get("usb") or {}).get("serial")
        if unit is None:
            continue
        order = (r["started"], r["_key"].encode())
        if unit not in first or order < first[unit][0]:
            first[unit] = (order, r)
    out = collections.defaultdict(lambda: [0, 0])
    for _, r in first.values():
        k = (r["image"].get("sha256"), r.get("station"))
        out[k][0] += 1
        out[k][1] += r["result"] == "ok"
    return dict(out)
