#!/usr/bin/python3
"""packaging/prometheus/zimflash.rules.yml under promtool: `check rules`,
then `test rules` over a table of cases, each an alert, input series and
the times it must fire and must not (every alert has both). The expected
annotations are the rule's own templates with the alert's labels put in;
a template that names a label its alert lacks fails.
Usage: rules_test.py RULES_FILE"""
import json
import os
import re
import subprocess
import sys
import tempfile

import yaml

RULES = os.path.abspath(sys.argv[1])
L = 'job="zimflash",line="line-a"'
PROM = "/var/lib/prometheus/node-exporter/zimflash.prom"

# alert: (input series, [(eval time, [labels of each alert firing then])]).
CASES = {
    "ZimflashStationDown": (
        [
            # a: well; b: the station ended; c: node_exporter up, the file
            # gone; d: the file left as it was by a killed station; e: the
            # host gone, its series stale.
            (f'up{{instance="a",{L}}}', "1x30"),
            (f'zimflash_station_up{{instance="a",{L}}}', "1x30"),
            (f'node_textfile_mtime_seconds{{file="{PROM}",instance="a",{L}}}', "0+60x30"),
            (f'up{{instance="b",{L}}}', "1x30"),
            (f'zimflash_station_up{{instance="b",{L}}}', "1x9 0x20"),
            (f'node_textfile_mtime_seconds{{file="{PROM}",instance="b",{L}}}', "0+60x30"),
            (f'up{{instance="c",{L}}}', "1x30"),
            (f'up{{instance="d",{L}}}', "1x30"),
            (f'zimflash_station_up{{instance="d",{L}}}', "1x30"),
            (f'node_textfile_mtime_seconds{{file="{PROM}",instance="d",{L}}}', "0+60x5 300x25"),
            (f'up{{instance="e",{L}}}', "1x9 0x20"),
            (f'zimflash_station_up{{instance="e",{L}}}', "1x9"),
            (f'node_textfile_mtime_seconds{{file="{PROM}",instance="e",{L}}}', "0+60x9"),
        ],
        [
            # Pending for its minute first; a never fires.
            ("0m", []),
            ("5m", [{"instance": "c", "job": "zimflash", "line": "line-a"}]),
            ("15m", [
                {"instance": "b", "job": "zimflash", "line": "line-a"},
                {"instance": "c", "job": "zimflash", "line": "line-a"},
                {"instance": "d", "job": "zimflash", "line": "line-a", "file": PROM},
                {"instance": "e", "job": "zimflash", "line": "line-a"},
            ]),
        ],
    ),
    "ZimflashFailuresRising": (
        [
            # a fails a unit a minute; b one in an hour; c refuses and is
            # interrupted often, which is not the units' failing.
            (f'zimflash_runs_total{{instance="a",{L},result="failed"}}', "0+1x60"),
            (f'zimflash_runs_total{{instance="a",{L},result="ok"}}', "0+3x60"),
            (f'zimflash_runs_total{{instance="b",{L},result="failed"}}', "0+0x30 1x30"),
            (f'zimflash_runs_total{{instance="b",{L},result="ok"}}', "0+4x60"),
            (f'zimflash_runs_total{{instance="c",{L},result="refused"}}', "0+2x60"),
            (f'zimflash_runs_total{{instance="c",{L},result="interrupted"}}', "0+2x60"),
        ],
        [
            ("3m", []),
            ("40m", [{"instance": "a", "line": "line-a"}]),
        ],
    ),
    "ZimflashPortStuck": (
        [
            # 1-1 runs for 15 minutes; 1-3 settles as long; 1-2 runs a unit
            # every 3 minutes.
            (f'zimflash_port_state{{instance="a",{L},port="1-1",label="slot-1",state="running"}}', "1x30"),
            (f'zimflash_port_state{{instance="a",{L},port="1-3",label="slot-3",state="settling"}}', "1x30"),
            (f'zimflash_port_state{{instance="a",{L},port="1-2",label="slot-2",state="running"}}',
             "0 1 1 0 1 1 0 1 1 0 1 1 0 1 1 0 1 1 0 1 1 0 1 1 0 1 1 0 1 1"),
            (f'zimflash_port_state{{instance="a",{L},port="1-2",label="slot-2",state="ok"}}',
             "1 0 0 1 0 0 1 0 0 1 0 0 1 0 0 1 0 0 1 0 0 1 0 0 1 0 0 1 0 0"),
        ],
        [
            ("9m", []),
            ("15m", [{"instance": "a", "job": "zimflash", "line": "line-a", "port": "1-1", "label": "slot-1",
                      "state": "running"},
                     {"instance": "a", "job": "zimflash", "line": "line-a", "port": "1-3", "label": "slot-3",
                      "state": "settling"}]),
        ],
    ),
    "ZimflashLineOnDifferentImages": (
        [
            (f'zimflash_build_info{{instance="a",job="zimflash",line="line-a",version="0.1.0",image_sha256="aa"}}',
             "1x30"),
            (f'zimflash_build_info{{instance="b",job="zimflash",line="line-a",version="0.1.0",image_sha256="aa"}}',
             "1x9 _x20"),
            (f'zimflash_build_info{{instance="b",job="zimflash",line="line-a",version="0.1.0",image_sha256="bb"}}',
             "_x10 1x20"),
            # Line b is on one image, another than line a's: that is no fault.
            (f'zimflash_build_info{{instance="c",job="zimflash",line="line-b",version="0.1.0",image_sha256="cc"}}',
             "1x30"),
        ],
        [
            ("12m", []),
            ("25m", [{"line": "line-a"}]),
        ],
    ),
}


# The recording rules: a's yield is 3 ok of 4 runs a minute; z ran nothing
# and has no yield, which would otherwise read as 0 or NaN.
RECORDED = (
    [
        (f'zimflash_runs_total{{instance="a",{L},result="ok"}}', "0+3x60"),
        (f'zimflash_runs_total{{instance="a",{L},result="failed"}}', "0+1x60"),
        (f'zimflash_runs_total{{instance="z",{L},result="ok"}}', "0x60"),
    ],
    [
        ("instance:zimflash_yield:ratio_1h",
         [('instance:zimflash_yield:ratio_1h{instance="a",line="line-a"}', 0.75)]),
        ("line:zimflash_yield:ratio_1h", [('line:zimflash_yield:ratio_1h{line="line-a"}', 0.75)]),
    ],
)


def alerts_of(rules_file):
    with open(rules_file) as f:
        groups = yaml.safe_load(f)["groups"]
    return {r["alert"]: r for g in groups for r in g["rules"] if "alert" in r}


def rendered(template, labels, failures, name):
    missing = [k for k in re.findall(r"\$labels\.(\w+)", template) if k not in labels]
    if missing:
        failures.append(f"{name}: its annotations name labels its alert lacks: {missing}")
    return re.sub(r"\{\{ \$labels\.(\w+) \}\}", lambda m: labels.get(m.group(1), ""), template)


def main():
    check = subprocess.run(["promtool", "check", "rules", RULES], capture_output=True, text=True)
    if check.returncode != 0:
        sys.exit("promtool check rules:\n" + check.stdout + check.stderr)
    alerts = alerts_of(RULES)
    failures = []
    if set(alerts) != set(CASES):
        failures.append(f"alerts {sorted(alerts)} and cases {sorted(CASES)} differ")
    tests = []
    for name, (series, evals) in CASES.items():
        rule = alerts.get(name, {})
        for key in ("summary", "description"):
            if not rule.get("annotations", {}).get(key):
                failures.append(f"{name} has no {key}")
        if not any(firing for _, firing in evals) or not any(not firing for _, firing in evals):
            failures.append(f"{name}: its cases must show it firing and not firing")
        alert_tests = []
        for at, firing in evals:
            exp = []
            for labels in firing:
                full = dict(labels, **rule.get("labels", {}))
                exp.append({"exp_labels": full,
                            "exp_annotations": {k: rendered(v, full, failures, name)
                                                for k, v in rule["annotations"].items()}})
            alert_tests.append({"eval_time": at, "alertname": name, "exp_alerts": exp})
        tests.append({"interval": "1m", "input_series": [{"series": s, "values": v} for s, v in series],
                      "alert_rule_test": alert_tests})
    series, exprs = RECORDED
    tests.append({"interval": "1m", "input_series": [{"series": s, "values": v} for s, v in series],
                  "promql_expr_test": [{"expr": e, "eval_time": "40m",
                                        "exp_samples": [{"labels": lb, "value": v} for lb, v in samples]}
                                       for e, samples in exprs]})
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "zimflash.rules.test.yml")
        with open(path, "w") as f:
            # JSON is YAML: promtool reads it as written.
            json.dump({"rule_files": [RULES], "evaluation_interval": "1m", "tests": tests}, f, indent=1)
        run = subprocess.run(["promtool", "test", "rules", path], capture_output=True, text=True)
        if run.returncode != 0:
            failures.append("promtool test rules:\n" + run.stdout + run.stderr)
    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
