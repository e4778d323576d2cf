"""Record files as the tool writes them, in both of its schemas: schema 1
(no run id, station, usb, failure or image.sha256) and schema 2."""
import datetime
import json
import random
import uuid

IMAGES = ["9f2c7e0b4d6a1c8e3b5f7a9d2c4e6b8a0f1d3c5e7b9a2d4f6c8e0a1b3d5f7c9e",
          "1b3d5f7c9e9f2c7e0b4d6a1c8e3b5f7a9d2c4e6b8a0f1d3c5e7b9a2d4f6c8e0a"]
FAILURES = ["erase_failed", "verify_mismatch", "no_device", "write_failed"]


def record(rng, schema, when, station, port, unit):
    result = rng.choice(["ok", "ok", "ok", "failed", "refused", "interrupted"])
    failure = {"ok": None, "failed": rng.choice(FAILURES), "refused": "no_device",
               "interrupted": "interrupted"}[result]
    duration = rng.randint(900, 90000)
    started = when.isoformat(timespec="milliseconds").replace("+00:00", "Z")
    ended = (when + datetime.timedelta(milliseconds=duration)).isoformat(timespec="milliseconds").replace(
        "+00:00", "Z")
    image = rng.choice(IMAGES)
    r = {"schema": schema}
    if schema >= 2:
        r.update({"run_id": str(uuid.UUID(int=rng.getrandbits(128), version=4)), "version": "0.1.0",
                  "tool_version": "zimflash 0.1.0", "station": station})
    else:
        r["version"] = "0.1.0"
    r.update({"mode": "update", "port": port})
    if schema >= 2:
        r["usb"] = {"bus": 1, "port": port, "serial": f"ZF{unit:08d}" if rng.random() < 0.8 else None}
    r.update({"label": f"slot-{port[-1]}", "unit": f"SN-{unit:04d}" if rng.random() < 0.7 else None,
              "image": {"path": "fw.bin", "size": 234472, "crc32": "fb6ab613"}})
    if schema >= 2:
        r["image"]["sha256"] = image
    r.update({"file": None, "identities": ["boot", "flash"], "bootloader": "written"})
    if schema >= 2:
        r.update({"sectors_skipped": 0, "pages_skipped": 0})
    r.update({"started": started, "ended": ended, "duration_ms": duration,
              "phases_ms": {"wait": 0, "boot": 1001, "check": 952, "erase": 801, "write": 5806,
                            "read_back": 5804},
              "result": result})
    if schema >= 2:
        r["failure"] = failure
    r.update({"device_state": "holds_image" if result == "ok" else "incomplete", "verify": None})
    if schema >= 2:
        r.update({"crc32_expected": None, "crc32_read": None})
    r.update({"verdict": "download successful!" if result == "ok" else "update failed",
              "exit": 0 if result == "ok" else 255})
    return r


def lines(n, seed=1, schema1_share=0.2, stations=("bench-1", "bench-2", "bench-3"),
          start=datetime.datetime(2026, 12, 28, 8, 0, tzinfo=datetime.timezone.utc)):
    """n record lines, without their newlines, as json.dumps writes them."""
    rng = random.Random(seed)
    out = []
    for i in range(n):
        when = start + datetime.timedelta(seconds=37 * i + rng.randint(0, 30))
        schema = 1 if rng.random() < schema1_share else 2
        out.append(json.dumps(record(rng, schema, when, rng.choice(stations), f"1-4.{rng.randint(1, 4)}",
                                     rng.randint(1, n // 2 + 1)), separators=(",", ":")))
    return out
