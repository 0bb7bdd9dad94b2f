#!/usr/bin/env python3
"""Writes the section "PostgreSQL fleet" of bench/RESULTS.md from one
bench/fleet.sh run; the file's other sections stay as they are.

    fleet_report.py WORKDIR OUT
"""
import glob
import json
import os
import re
import statistics
import sys
import time

work, out = sys.argv[1], sys.argv[2]
HEADING = "## PostgreSQL fleet"
# What "not slower" allows for: run-to-run spread of a single host.
NOISE = 0.95

figures = {}
with open(os.path.join(work, "figures.txt")) as f:
    for line in f:
        key, _, value = line.rstrip("\n").partition("=")
        figures[key] = value
builds = figures["builds"].split()
# What was measured before each path's runs: "rtt PATH MS" and "commit MS".
# A pgbench that measured nothing leaves the figure empty ("rtt direct "):
# such a line is skipped, not read as a figure named by its last word.
measured = {}
with open(os.path.join(work, "measured.txt")) as f:
    for line in f:
        key, _, value = line.strip("\n").rpartition(" ")
        if key and value:
            measured.setdefault(key, []).append(float(value))
links = sorted(float(k[len("delay_"):]) for k in figures if k.startswith("delay_"))
paths = ["direct"] + [f"{link:g}" for link in links]


def rtt(path):
    return statistics.median(measured[f"rtt {path}"])


commit = statistics.median(measured["commit"])
flush = max(commit - rtt("direct"), 0.0)


def link_flush(path):
    """A one-row commit over the link less the link's round trip (None when
    it was not measured): the flush as a host behind that link meets it."""
    runs = measured.get(f"commit {path}")
    return max(statistics.median(runs) - rtt(path), 0.0) if runs else None


def bound(path):
    """Events/s of a fleet whose lock is held one round trip and the flush."""
    return 1000.0 / (rtt(path) + flush)


# (build, path, hosts) -> events/s of each run
rates = {}
for name in glob.glob(os.path.join(work, "fleet-*.json")):
    build, path, _ = os.path.basename(name)[len("fleet-"):-len(".json")].split("-")
    with open(name) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        m = re.search(r"processes:(\d+)", b["name"])
        if m and not b.get("error_occurred") and "events_per_s" in b:
            rates.setdefault((build, path, int(m.group(1))), []).append(b["events_per_s"])
hosts = sorted({k[2] for k in rates})


def rate(build, path, n):
    runs = rates.get((build, path, n))
    return statistics.median(runs) if runs else None


def loadavg(moment):
    try:
        with open(os.path.join(work, f"loadavg-{moment}.txt")) as f:
            return f.read().strip()
    except OSError:
        return "?"


lines = []
w = lines.append
w(HEADING)
w("")
w(f"Made by `bench/fleet.sh` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
  f"{os.cpu_count()} cores; load average {loadavg('start')} at the start, "
  f"{loadavg('end')} at the end. Hosts are processes storing through the module and "
  f"libdatabase (`qv_bench_store --backend=postgres`), {figures['events']} events each a run, "
  f"released at once; figures are the median of {figures['repetitions']} runs. One throwaway "
  "server (synchronous_commit on, fsync on), reached on its Unix socket directly or through "
  "`qv_delay_proxy`, which delays each direction by a fixed time.")
w("")
before_rev = figures.get("revision_before", "")
after_rev = figures.get("revision_after", "")
if "before" in builds:
    w(f"Before: the store of {before_rev}; after: the store of {after_rev}; the two ran in "
      "turn on the same server and links.")
else:
    w(f"The store of {after_rev}.")
w("")
spread = measured["commit"]
w(f"Flush: a one-row commit on the direct path took {commit:.3f} ms (median of the "
  f"{len(spread)} measured before the runs, {min(spread):.3f} to {max(spread):.3f} ms), its "
  f"round trip alone (`SELECT 1`) {rtt('direct'):.3f} ms: {flush:.3f} ms. Round trips through "
  "the proxy measured the same way (each direction's delay set at the start so that they "
  "come out at the named figure): " +
  ", ".join(f"{p} ms link: {rtt(p):.3f} ms ({figures[f'delay_{p}']} µs each way)"
            for p in paths[1:]) + ". The bound is 1/(round trip + flush): a fleet whose "
  "event lock is held for one round trip and the commit's flush.")
w("")
slow = [(p, link_flush(p)) for p in paths[1:] if link_flush(p) is not None]
if slow:
    w("The flush is measured back to back on the direct path, where the server and the disk "
      "never sit idle. Over a link each commit comes after a round trip's idle, and on this "
      "machine it then costs more: the same one-row commit over the link, less the link's "
      "round trip, took " +
      ", ".join(f"{f:.3f} ms over the {p} ms link" for p, f in slow) +
      f" (against {flush:.3f} ms). With that flush the bound over the link would be " +
      ", ".join(f"{1000.0 / (rtt(p) + f):.0f}/s over {p} ms" for p, f in slow) +
      "; the target keeps the back-to-back flush.")
    w("")

head = "| path | round trip | bound | hosts |"
rule = "|---|---|---|---|"
for b in builds:
    head += f" {b}: events/s | {b}: of bound |"
    rule += "---|---|"
if "before" in builds:
    head += " after / before |"
    rule += "---|"
w(head)
w(rule)
for path in paths:
    for n in hosts:
        row = (f"| {'direct' if path == 'direct' else path + ' ms'} | {rtt(path):.3f} ms | "
               f"{bound(path):.0f}/s | {n} |")
        for b in builds:
            r = rate(b, path, n)
            row += f" {r:.0f} | {r / bound(path):.2f} |" if r else " – | – |"
        if "before" in builds:
            a, o = rate("after", path, n), rate("before", path, n)
            row += f" {a / o:.2f} |" if a and o else " – |"
        w(row)
w("")

targets = []
last = paths[-1]
r16 = rate("after", last, max(hosts)) if hosts else None
if r16:
    share = r16 / bound(last)
    targets.append((f"{max(hosts)} hosts over a {last} ms round trip ≥ 0.8 of 1/(RTT + flush)",
                    f"{r16:.0f} vs {bound(last):.0f}/s: {share:.2f}", share >= 0.8))
if "before" in builds and 1 in hosts:
    for path in paths:
        a, o = rate("after", path, 1), rate("before", path, 1)
        if a and o:
            targets.append((f"one host, {'direct' if path == 'direct' else path + ' ms'}: not "
                            f"slower than before (≥ {NOISE} of it, the spread of a run)",
                            f"{a:.0f} vs {o:.0f} events/s: {a / o:.2f}", a / o >= NOISE))
if targets:
    w("| target | figure | |")
    w("|---|---|---|")
    for what, figure, met in targets:
        w(f"| {what} | {figure} | {'met' if met else 'NOT met'} |")
    w("")
# The probe over a 50 ms round trip: the fleet's time per event is the
# lock's hold, here in round trips.
probe = []
for b in builds:
    name = os.path.join(work, f"probe-{b}.json")
    if not os.path.exists(name) or "rtt probe" not in measured:
        continue
    with open(name) as f:
        runs = [x for x in json.load(f).get("benchmarks", []) if "events_per_s" in x]
    if runs:
        hold = 1000.0 / runs[0]["events_per_s"]
        probe.append(f"{b}: {runs[0]['events_per_s']:.1f} events/s, {hold:.1f} ms an event, "
                     f"{(hold - flush) / rtt('probe'):.2f} round trips")
if probe:
    w(f"The event lock's hold, in round trips: 16 hosts of 5 events over a "
      f"{rtt('probe'):.1f} ms round trip, which outweighs all else an event costs, so that "
      "the fleet's time per event is the hold: " + "; ".join(probe) + ".")
    w("")
try:
    with open(os.path.join(work, "pg-check.txt")) as f:
        checks = [l.strip() for l in f if l.startswith("pg-check:")]
    if checks:
        w(f"After the last run: `{checks[-1]}`")
        w("")
except OSError:
    pass
w("Reproduce: `bench/fleet.sh --before main` (builds both stores; about ten minutes in all).")
section = "\n".join(lines) + "\n"

text = ""
if os.path.exists(out):
    with open(out) as f:
        text = f.read()
at = text.find(HEADING + "\n")
if at < 0:
    text = text.rstrip("\n") + "\n\n" + section if text else section
else:
    end = text.find("\n## ", at + len(HEADING))
    text = text[:at] + section + ("\n" + text[end + 1:] if end >= 0 else "")
with open(out, "w") as f:
    f.write(text)
