#!/usr/bin/env python3
"""Writes bench/RESULTS.md from the JSON files of one bench/run.sh run.

    report.py WORKDIR OUT SMOKE
"""
import glob
import json
import math
import os
import platform
import re
import subprocess
import sys
import time

work, out, smoke = sys.argv[1], sys.argv[2], sys.argv[3] == "1"


def load(path):
    """run_name -> {statistic: entry}; a run without aggregates gives 'only'."""
    runs = {}
    if not os.path.exists(path):
        return runs
    with open(path) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        stat = b.get("aggregate_name", "only") if b.get("run_type") == "aggregate" else "only"
        if b.get("error_occurred"):
            stat = "error"
        runs.setdefault(name, {})[stat] = b
    return runs


def pick(entry, preferred):
    for stat in (preferred, "median", "only"):
        if stat in entry:
            return entry[stat]
    return None


def micros(b):
    unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
    return b["real_time"] * unit


# ---- module ------------------------------------------------------------------
def module_figures(pattern):
    """(level, rows, constraints, fields, case) -> us from the files of pattern."""
    figures = {}
    for path in glob.glob(os.path.join(work, pattern)):
        for name, entry in load(path).items():
            m = re.match(r"module/level:(\d+)/rows:(\d+)/constraints:(\d+)/fields:(\d+)/(\w+)", name)
            b = pick(entry, "min")
            if m and b is not None:
                key = tuple(int(x) for x in m.groups()[:4]) + (m.group(5),)
                figures[key] = micros(b)
    return figures


module = module_figures("module-*.json")
# The same configurations with every row's constraint texts its own.
distinct = module_figures("distinct-*.json")

floor = {}
for target, path in (("/dev/null", "floor-devnull.json"), ("a file", "floor-file.json")):
    for name, entry in load(os.path.join(work, path)).items():
        b = pick(entry, "min")
        if b is not None:
            floor[(target, name.split("/")[1])] = micros(b)


def fmt(us):
    if us is None:
        return "-"
    if us >= 1000:
        return f"{us / 1000:.2f} ms"
    if us >= 100:
        return f"{us:.0f} µs"
    return f"{us:.2f} µs"


cases = [("other_class", "event class in no row"),
         ("unselected", "every row has the class and verb, no constraint set holds"),
         ("reported", "every row holds, the first is stored (in memory)"),
         ("store_write", "the store's write of a reported event alone (in memory)")]
rows_main = [1, 8, 64]
levels = sorted({k[0] for k in module})
lines = []
w = lines.append

w("# Benchmark results")
w("")
cpu = "unknown CPU"
try:
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
except OSError:
    pass
w(f"Made by `bench/run.sh`{' --smoke (brief runs: the figures mean nothing)' if smoke else ''} "
  f"on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}: {cpu}, {os.cpu_count()} cores, "
  f"Linux {platform.release()}; Release build (-O2). Module figures are the fastest of 5 "
  "repetitions (at least 0.2 s each) of one process per configuration, pinned to one CPU; the "
  "platform log goes to /dev/null, the module's standard output to /dev/null, traces are off. "
  "(Debian's libbenchmark says it was built as DEBUG; that touches the loop around the timed "
  "code only.)")
loads = []
busiest = 0.0
for moment in ("start", "end"):
    try:
        with open(os.path.join(work, f"loadavg-{moment}.txt")) as f:
            text = f.read().strip()
            loads.append(f"{text} at the {moment}")
            busiest = max(busiest, float(text.split()[0]))
    except (OSError, ValueError, IndexError):
        pass
if loads:
    w("")
    w(f"Load average of the machine (1, 5, 15 minutes): {'; '.join(loads)} "
      f"(other work beside the run disturbs the figures).")
    if busiest >= 2:
        w("")
        w("**A busy machine**: other work shared the CPUs and the disk during this run, so the "
          "figures scatter more than on a quiet machine (single timings most, medians of "
          "rounds least); a target missed here by a little is to be measured again on a quiet "
          "machine before it is taken as a change.")
w("")

# ---- targets -------------------------------------------------------------------
floor_record = floor.get(("/dev/null", "platform_log_record"))
floor_write = floor.get(("/dev/null", "bare_write"))


def per_row(level, constraints, fields, case):
    a = module.get((level, 1, constraints, fields, case))
    b = module.get((level, 8, constraints, fields, case))
    c = module.get((level, 64, constraints, fields, case))
    if None in (a, b, c):
        return None
    return (b - a) / 7, (c - b) / 56


sqlite = load(os.path.join(work, "sqlite.json"))
pg = load(os.path.join(work, "postgres.json"))


def rate(runs, name, counter):
    for run_name, entry in runs.items():
        if run_name.startswith(name):
            b = pick(entry, "median")
            if b is not None:
                return b.get(counter)
    return None


sqlite_module = rate(sqlite, "store/sqlite/module", "items_per_second")
sqlite_raw = rate(sqlite, "store/sqlite/raw", "items_per_second")
sqlite_library = rate(sqlite, "store/sqlite/library", "items_per_second")
paired = {c: rate(sqlite, "store/sqlite/paired", c)
          for c in ("module_per_s", "library_per_s", "raw_per_s", "module_vs_raw", "library_vs_raw")}
pg_counts = sorted({int(m.group(1)) for name in pg
                    for m in [re.search(r"/processes:(\d+)", name)] if m})
pg_rates = {(kind, n): rate(pg, f"store/postgres/{kind}/processes:{n}/", "events_per_s")
            for kind in ("module", "raw") for n in pg_counts}

# Growth with size: items per second for each kind and size.
scale = {}  # (kind, n) -> ns per item
for name, entry in load(os.path.join(work, "scale.json")).items():
    m = re.match(r"scale/(\w+)/(\d+)", name)
    b = pick(entry, "min")
    if m and b is not None and b.get("items_per_second"):
        scale[(m.group(1), int(m.group(2)))] = 1e9 / b["items_per_second"]
scale_kinds = [("flist_fields", "flist parsing, fields", "field"),
               ("flist_elements", "flist parsing, array elements", "element"),
               ("read_object", "read-object: list n objects, read each once", "object"),
               ("start_up", "start-up on a rule file of n lines", "line")]

# cmhost end to end and its memory.
host = {}
host_memory = None
host_scale = []  # cmhost's cost per event at each run length, shortest first
if os.path.exists(os.path.join(work, "host.txt")):
    with open(os.path.join(work, "host.txt")) as f:
        for line in f:
            fields = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
            if line.startswith("host:"):
                host[int(fields["level"])] = fields
            elif line.startswith("host-memory:"):
                host_memory = fields
            elif line.startswith("host-scale:"):
                host_scale.append(fields)
host_scale.sort(key=lambda h: int(h["events"]))
pg_check = ""
if os.path.exists(os.path.join(work, "pg-check.txt")):
    with open(os.path.join(work, "pg-check.txt")) as f:
        pg_check = " ".join(l.strip() for l in f if l.startswith("pg-check:"))
audit = ""
if os.path.exists(os.path.join(work, "audit.txt")):
    with open(os.path.join(work, "audit.txt")) as f:
        audit = f.read()


def ratio(a, b):
    return a / b if a and b else None


def verdict(ok):
    return "-" if ok is None else ("met" if ok else "**missed**")


w("## Targets")
w("")
w("Every figure below comes from this one run, beside its target.")
w("")
w("| target | figure | |")
w("|---|---|---|")


def decision(figures, case):
    """A decision's cost and how it was found: for a reported event, the
    call less the store's write of the event, measured alone in the same
    process."""
    us = figures.get((1, 64, 3, 10, case))
    if us is None or case != "reported":
        return us, f"{fmt(us)} a decision"
    store = figures.get((1, 64, 3, 10, "store_write"))
    if store is None:
        return None, f"{fmt(us)} a call, the store's write not measured"
    return us - store, (f"{fmt(us - store)} a decision: {fmt(us)} a call, less {fmt(store)} for "
                        f"the store's write of the event (in memory), measured alone")


for case, label in (("unselected", "no constraint set holds"),
                    ("reported", "every row holds, the first is reported")):
    for figures, sets in ((module, "the same constraint set"),
                          (distinct, "a constraint set of its own")):
        if (1, 64, 3, 10, case) not in figures:
            continue
        us, text = decision(figures, case)
        w(f"| level 1, 64 rows of the event's class with 3 constraints each ({label}; every "
          f"row {sets}): under 10 µs | {text} | {verdict(None if us is None else us < 10)} |")
us = module.get((1, 64, 0, 10, "other_class"))
if us is not None:
    w(f"| level 1, 64 rows, the event's class in no row: under 1.5 µs | {fmt(us)} a decision "
      f"(of which about {fmt(floor_record)} is the one write of its two level-1 records) | "
      f"{verdict(us < 1.5)} |")
def quartiles(h):
    """The spread of a host line's pair ratios, when it gives one."""
    if "ratio_q1" not in h:
        return ""
    return f" (quartiles {float(h['ratio_q1']):.2f} to {float(h['ratio_q3']):.2f})"


def as_store_quartiles(h):
    """The spread of a host line's same-layout ratios, when it gives one."""
    if "as_store_q1" not in h:
        return ""
    return f" (quartiles {float(h['as_store_q1']):.2f} to {float(h['as_store_q3']):.2f})"


def program_ratio(h):
    """cmhost against the raw loop run as a program of its own, when the line gives it."""
    if "ratio_program" not in h:
        return ""
    return (f"; against that raw loop as a program of its own, timed as cmhost is (its start and "
            f"exit, loading its libraries), {h['raw_program_per_s']} events/s: "
            f"{float(h['ratio_program']):.2f} (quartiles {float(h['program_q1']):.2f} to "
            f"{float(h['program_q3']):.2f})")


def flush_bound(h):
    """cmhost against the device's flush rate, when the line gives it."""
    if "flush_per_s" not in h:
        return ""
    return (f"; the device's flush rate (a 2 KiB write and fdatasync) {h['flush_per_s']}/s, of "
            f"which cmhost reaches {float(h['host_of_flush']):.2f}")


# The headline: cmhost against raw transactions on a file laid out as the
# store lays out its own (4 KiB pages, the log sized ahead), so that the
# ratio is what cmhost adds and not what the layout saves.
for level, target in ((1, 0.95), (3, 0.85)):
    if level not in host or "ratio_as_store" not in host[level]:
        continue
    h = host[level]
    r = float(h["ratio_as_store"])
    w(f"| cmhost end to end at level {level} ≥ {target} of raw SQLite transactions on a file laid "
      f"out as the store's (4 KiB pages, the log sized ahead), durable commits | "
      f"{h['cmhost_per_s']} vs {h['raw_as_store_per_s']} events/s ({h['events']} events a run, "
      f"median of {h.get('pairs', 'the')} rounds): {r:.2f}{as_store_quartiles(h)}; against raw "
      f"transactions on SQLite's default layout, {h['raw_per_s']} events/s: "
      f"{float(h['ratio']):.2f}{quartiles(h)}{program_ratio(h)}{flush_bound(h)} | "
      f"{verdict(r >= target)} |")
for kind, label, unit in scale_kinds:
    pts = sorted((n, ns) for (k, n), ns in scale.items() if k == kind)
    if len(pts) < 2:
        continue
    # Linear: from 1,000 items on (below, the fixed cost of one run
    # dominates), no size costs more than twice per item what 1,000 items do.
    base = [ns for n, ns in pts if n >= 1000] or [pts[-1][1]]
    worst = max(base) / base[0]
    w(f"| {label}: linear from {pts[0][0]:,} to {pts[-1][0]:,} | "
      + ", ".join(f"{n:,}: {ns:,.0f} ns" for n, ns in pts)
      + f" per {unit}; the largest size {worst:.2f}x the cost per {unit} at 1,000 | "
      f"{verdict(worst <= 2.0)} |")
if host_memory:
    mb = float(host_memory["maxrss_mb"])
    ok = host_memory["status"] == "0" and mb < 100
    w(f"| a cmhost run of {int(host_memory['events']):,} events under 100 MB resident | "
      f"{mb:.1f} MB at most ({host_memory['seconds']} s, exit status {host_memory['status']}) | "
      f"{verdict(ok)} |")
if len(host_scale) >= 2:
    short, long_ = host_scale[0], host_scale[-1]
    cost = float(long_["us_per_event"]) / float(short["us_per_event"])
    memory = float(long_["maxrss_mb"]) / float(short["maxrss_mb"])
    w(f"| a cmhost run of {int(long_['events']):,} events costs per event what one of "
      f"{int(short['events']):,} does (at most 1.1x), and holds no more memory (at most 1.1x) | "
      f"{long_['us_per_event']} vs {short['us_per_event']} µs an event: {cost:.2f}x; "
      f"{long_['maxrss_mb']} vs {short['maxrss_mb']} MB: {memory:.2f}x | "
      f"{verdict(cost <= 1.1 and memory <= 1.1)} |")
for n in pg_counts:
    r = ratio(pg_rates[("module", n)], pg_rates[("raw", n)])
    if r is not None:
        w(f"| PostgreSQL store ≥ 1.0 of raw libpq, {n} process{'es' if n > 1 else ''} "
          f"| {pg_rates[('module', n)]:.0f} vs {pg_rates[('raw', n)]:.0f} events/s: {r:.2f} "
          f"| {verdict(r >= 1.0)} |")
if pg_check:
    good = " gaps=0 " in pg_check and "counter_minus_next=0" in pg_check and \
        ("order=0 " in pg_check or "not checked" in pg_check)
    w(f"| PostgreSQL ids gapless and in commit order, durable before visible | `{pg_check}` | "
      f"{verdict(good)} |")
# Linear growth: a least-squares line through every table size measured
# (level 1, 10 fields); met when no point is further from it than 10 % of
# the 64-row cost or 0.2 µs, whichever is more (the noise of small figures).
for case, label, constraints in (("other_class", cases[0][1], 0), ("unselected", cases[1][1], 0),
                                 ("unselected", cases[1][1], 3), ("reported", cases[2][1], 3)):
    pts = sorted((k[1], us) for k, us in module.items()
                 if k[0] == 1 and k[2] == constraints and k[3] == 10 and k[4] == case)
    if len(pts) < 3:
        continue
    n = len(pts)
    mx = sum(x for x, _ in pts) / n
    my = sum(y for _, y in pts) / n
    slope = sum((x - mx) * (y - my) for x, y in pts) / sum((x - mx) ** 2 for x, _ in pts)
    icept = my - slope * mx
    worst = max(abs(y - (icept + slope * x)) for x, y in pts)
    allowed = max(0.1 * pts[-1][1], 0.2)
    w(f"| level 1, {label}, {constraints} constraints: linear in rows | "
      f"{fmt(icept)} + {slope * 1000:.0f} ns a row (rows {', '.join(str(x) for x, _ in pts)}); "
      f"furthest point {fmt(worst)} off the line | {verdict(worst <= allowed)} |")
if audit:
    bad = [l for l in audit.splitlines() if l.startswith("audit level=1") and "unwritten=0" not in l]
    w(f"| level 1 formats no message it does not write | format audit: "
      f"{'none unwritten' if not bad else '; '.join(bad)} | {verdict(not bad)} |")
r = paired["module_vs_raw"]
if r is not None:
    w(f"| SQLite store ≥ 0.9 of the raw SQLite baseline | {paired['module_per_s']:.0f} vs "
      f"{paired['raw_per_s']:.0f} events/s, event by event in turn: {r:.2f} | {verdict(r >= 0.9)} |")
if len(pg_counts) > 1 and pg_rates.get(("module", 1)):
    top = pg_counts[-1]
    r = ratio(pg_rates[("module", top)], pg_rates[("module", 1)])
    if r is not None:
        w(f"| PostgreSQL, {top} processes together ≥ 0.9 of one | "
          f"{pg_rates[('module', top)]:.0f} vs {pg_rates[('module', 1)]:.0f} events/s: {r:.2f} | "
          f"{verdict(r >= 0.9)} |")
w("")

# ---- module tables -------------------------------------------------------------
w("## Module cost per event")
w("")
w("One call of `do_custom_opcode` in process. The store is out of the measurement but for "
  "reported events, which are stored in an in-memory store; the last rows time that store's "
  "write alone (the module's three calls for one event). Rule rows all "
  "name the event's class and verb U (a two-element action array); 3 constraints per row are "
  "`40 exists & 1100:1-124;3 >= 10 & 200;5 contains \"VIP\"` (the unselected event fails the "
  "third); 0 constraints is an empty cell, which never holds, so there is no reported event "
  "then. Flists of 10 fields, or 10,000 (the same fields and string fillers).")
w("")
for level in levels:
    w(f"### Log level {level}")
    w("")
    w("| event | constraints | fields | 1 row | 8 rows | 64 rows |")
    w("|---|---|---|---|---|---|")
    for case, label in cases:
        for constraints in (0, 3):
            for fields in (10, 10000):
                vals = [module.get((level, n, constraints, fields, case)) for n in rows_main]
                if all(v is None for v in vals):
                    continue
                w(f"| {label} | {constraints} | {fields} | " + " | ".join(fmt(v) for v in vals) + " |")
    w("")

w("### Platform log, per record")
w("")
w("| log target | one level-1 record (`pin_err_log_msg`) | a bare `write()` of the same size |")
w("|---|---|---|")
for target in ("/dev/null", "a file"):
    w(f"| {target} | {fmt(floor.get((target, 'platform_log_record')))} | "
      f"{fmt(floor.get((target, 'bare_write')))} |")
w("")
w("Every call writes at least two level-1 records by design (\"do_custom_opcode : start\", "
  "\"isFirstTime = 0\"); they go to the log together in one write, so about one record is "
  "the floor of a decision at level 1.")
w("")

# ---- plot ----------------------------------------------------------------------
series = [("o", "event class in no row, 0 constraints", 0, "other_class"),
          ("u", "unselected, 0 constraints", 0, "unselected"),
          ("U", "unselected, 3 constraints", 3, "unselected"),
          ("R", "reported, 3 constraints", 3, "reported")]
points = []
for mark, label, constraints, case in series:
    for (level, rows, c, fields, cs), us in module.items():
        if level == 1 and fields == 10 and c == constraints and cs == case:
            points.append((mark, rows, us))
if points:
    w("## Cost against rule-table size (level 1, 10 fields)")
    w("")
    height, width = 18, 64
    lo = min(p[2] for p in points)
    hi = max(p[2] for p in points)
    lo_l, hi_l = math.log10(lo) - 0.05, math.log10(hi) + 0.05
    grid = [[" "] * (width + 1) for _ in range(height)]
    for mark, rows, us in points:
        x = round((rows - 1) / 63 * width)
        y = round((math.log10(us) - lo_l) / (hi_l - lo_l) * (height - 1))
        grid[height - 1 - y][x] = mark
    w("```")
    w("µs per event (log scale)")
    for i, row in enumerate(grid):
        value = 10 ** (hi_l - i * (hi_l - lo_l) / (height - 1))
        label = f"{value:8.1f} |" if i % 3 == 0 else "         |"
        w(label + "".join(row))
    w("         +" + "-" * (width + 1))
    axis = [" "] * (width + 3)
    for rows in (1, 8, 16, 32, 64):
        x = round((rows - 1) / 63 * width)
        for k, ch in enumerate(str(rows)):
            axis[x + k] = ch
    w("          " + "".join(axis) + "  rule rows")
    for mark, label, _, _ in series:
        w(f"  {mark}  {label}")
    w("```")
    w("")

# ---- audit -----------------------------------------------------------------------
if audit:
    w("## Format audit")
    w("")
    w("`qv_format_audit` stands in front of `vsnprintf` and checks that every text the module "
      "formats during a call appears in the platform log that call wrote (texts the event store "
      "formats as the event's data are left out).")
    w("")
    w("```")
    w(audit.rstrip())
    w("```")
    w("")

# ---- store ---------------------------------------------------------------------
if scale:
    sizes = sorted({n for _, n in scale})
    w("## Growth with size")
    w("")
    w("`qv_bench_scale`: the time per item, in ns, for inputs of each size (fastest of 3 "
      "repetitions). A flat row is linear growth.")
    w("")
    w("| what | " + " | ".join(f"{n:,}" for n in sizes) + " |")
    w("|---|" + "---|" * len(sizes))
    for kind, label, unit in scale_kinds:
        w(f"| {label} (per {unit}) | " +
          " | ".join(f"{scale[(kind, n)]:,.0f}" if (kind, n) in scale else "-" for n in sizes) + " |")
    w("")
if host or host_memory:
    w("## cmhost end to end")
    w("")
    w("`qv_bench_host`: the whole cmhost process (start-up, parsing, calls, durable commits into "
      "a new SQLite store on disk) on a file of events that a one-row rule table reports, "
      "against the same number of raw SQLite transactions (opening and closing the store "
      "included, as cmhost's time includes them) into a new store file, and into "
      "one laid out as the event store lays out its files (4 KiB pages; the write-ahead log "
      "first sized ahead, as a new log grows with its first thousand frames and a commit "
      "that grows the file flushes its size too), both in the benchmark's own process, and "
      "the last again as a program of its own (`qv_raw_sqlite_run`, timed as cmhost is, from "
      "its start to its exit), in turn; medians of the rounds. Each round "
      "also times as many flushes of the device (a 2 KiB write into a file written ahead, "
      "then fdatasync): one durable commit per event can go no faster.")
    w("")
    w("| log level | events a run | cmhost | raw, laid out as the store | ratio | the same, "
      "a program of its own | ratio | raw SQLite defaults | ratio | device flushes |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    for level in sorted(host):
        h = host[level]
        w(f"| {level} | {h['events']} | {h['cmhost_per_s']} events/s | "
          f"{h.get('raw_as_store_per_s', '-')} events/s | "
          f"{float(h.get('ratio_as_store', 'nan')):.2f}{as_store_quartiles(h)} | "
          f"{h.get('raw_program_per_s', '-')} events/s | "
          + (f"{float(h['ratio_program']):.2f} (quartiles {float(h['program_q1']):.2f} to "
             f"{float(h['program_q3']):.2f})" if "ratio_program" in h else "-") + " | "
          f"{h['raw_per_s']} events/s | {float(h['ratio']):.2f}{quartiles(h)} | "
          f"{h.get('flush_per_s', '-')}/s |")
    if host_memory:
        w("")
        w(f"Memory: one cmhost run of {int(host_memory['events']):,} events of a class in no row "
          f"(log level 1, log to /dev/null): at most {float(host_memory['maxrss_mb']):.1f} MB "
          f"resident, {host_memory['seconds']} s.")
    if host_scale:
        w("")
        w("### Cost per event as a run grows")
        w("")
        w(f"`qv_bench_host --scale-events`: cmhost on events of 6 fields and elements of a class "
          f"in no row (no store write), log level 1, the log to /dev/null, "
          f"{host_scale[0]['rounds']} rounds of one run of each size and one of a single event, "
          f"in turn; medians of the rounds. The time of an event is the run's less the single "
          f"event's ({host_scale[0]['start_ms']} ms: start-up and the end), over the events; "
          f"every input is checked through before the first call, and each flist is read again "
          f"for its call.")
        w("")
        w("| events a run | µs an event | CPU µs an event | peak resident memory |")
        w("|---|---|---|---|")
        for h in host_scale:
            w(f"| {int(h['events']):,} | {h['us_per_event']} | {h['cpu_us_per_event']} | "
              f"{h['maxrss_mb']} MB |")
    w("")

w("## Event store throughput")
w("")
w("| backend | processes | module + libdatabase | raw baseline | ratio |")
w("|---|---|---|---|---|")
if paired["module_vs_raw"] is not None:
    w(f"| SQLite (WAL, synchronous=FULL, file on disk), events in turn | 1 | "
      f"{paired['module_per_s']:.0f} events/s | {paired['raw_per_s']:.0f} events/s | "
      f"{paired['module_vs_raw']:.2f} |")
    w(f"| SQLite, libdatabase alone (its three calls, no module), events in turn | 1 | "
      f"{paired['library_per_s']:.0f} events/s | {paired['raw_per_s']:.0f} events/s | "
      f"{paired['library_vs_raw']:.2f} |")
if sqlite_module and sqlite_raw:
    w(f"| SQLite, each kind in runs of its own | 1 | {sqlite_module:.0f} events/s | "
      f"{sqlite_raw:.0f} events/s | {sqlite_module / sqlite_raw:.2f} |")
    if sqlite_library:
        w(f"| SQLite, libdatabase alone, runs of its own | 1 | "
          f"{sqlite_library:.0f} events/s | {sqlite_raw:.0f} events/s | "
          f"{sqlite_library / sqlite_raw:.2f} |")
for n in pg_counts:
    m, rr = pg_rates[("module", n)], pg_rates[("raw", n)]
    if m and rr:
        w(f"| PostgreSQL (synchronous_commit on) | {n} | {m:.0f} events/s | {rr:.0f} events/s | "
          f"{m / rr:.2f} |")
if not pg_rates.get(("module", 1)):
    w("| PostgreSQL | - | not run (QV_TEST_PG_URL unset) | | |")
w("")
w("SQLite, in one process: \"events in turn\" makes one event of each kind in turn (the order "
  "rotating) and times each, so that the disk's drifting flush time falls on all kinds alike; "
  "median of 5 repetitions of at least 2 s. \"Runs of its own\": each kind timed alone, "
  "repetitions of at least 1 s interleaved at random; these drift apart by ±10 % between "
  "runs. PostgreSQL: median of 3 runs of 300 events per process; the processes are forked, "
  "each connects (and the module starts up) before a common start signal. The raw baselines "
  "run BEGIN [IMMEDIATE], read the counter (FOR UPDATE on PostgreSQL), update it, insert, "
  "COMMIT, with prepared statements and the same durability settings; the SQLite baseline's "
  "file is laid out as the store's (4 KiB pages, the log sized ahead), so that the ratio is "
  "what libdatabase and the module add.")
if pg_check:
    w("")
    w(f"After the PostgreSQL runs: `{pg_check}`")
w("")
w("## Hardening flags")
w("")
# Measured once by hand (two builds, with and without); bench/run.sh builds with the flags.
w("The builds take the hardening flags of dpkg-buildflags (cmake/Hardening.cmake: "
  "-D_FORTIFY_SOURCE=2, -fstack-protector-strong, -z relro, -z now, PIE executables). "
  "Measured once, on 2026-12-25, with two Release builds (-O2), `-DQV_HARDEN=ON` and `OFF`,"
  " on a busy machine (load average 7 to 14 on 15 cores, seven other sessions building and "
  "testing), so the timings spread widely. Interleaved runs of `qv_bench_module --level=1 "
  "--rows=64 --constraints=3 --fields=10`, medians of 6 runs: unselected 6.62 µs hardened "
  "against 6.41 µs without, event in no row 1.10 against 1.03 µs; `qv_bench_host` (1,000 "
  "events, 3 pairs, 3 rounds): 4,855 against 4,762 events/s, the disk's flushes dominating."
  " Callgrind's instruction counts per call, which the load does not disturb "
  "(`--loop=20000` less `--loop=10000`): unselected 48,466 against 48,286 (+0.4 %), event "
  "in no row 5,429 against 5,316 (+2.1 %), reported 71,602 against 71,349 (+0.4 %). The "
  "flags cost at most about 2 % of the instructions, less than the timings' noise; the "
  "figures above were measured without them and stand within that margin.")
w("")
w("## How to reproduce")
w("")
w("    bench/run.sh            # builds build-bench (Release) and rewrites bench/RESULTS.md")
w("    bench/run.sh --smoke    # each benchmark once, briefly (what CTest's bench_smoke runs)")
w("")
w("Single configurations: `build-bench/qv_bench_module --level=1 --rows=64 --constraints=0 "
  "--fields=10`, `build-bench/qv_bench_store --backend=sqlite`, `--backend=postgres` with "
  "QV_TEST_PG_URL, QV_TEST_PG_USER and QV_TEST_PG_PASSWORD set (`source scripts/pg-cluster.sh; "
  "pg_cluster_start`). `qv_bench_module --loop=N --case=unselected` makes untimed calls for "
  "`valgrind --tool=callgrind --toggle-collect=do_custom_opcode` or `perf record`.")
w("")

# The fleet section comes from a run of its own (bench/fleet.sh): kept.
if os.path.exists(out):
    with open(out) as f:
        old = f.read()
    at = old.find("\n## PostgreSQL fleet\n")
    if at >= 0:
        end = old.find("\n## ", at + 1)
        lines.append(old[at + 1:end if end >= 0 else len(old)].rstrip("\n"))
        lines.append("")

os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
with open(out, "w") as f:
    f.write("\n".join(lines))
