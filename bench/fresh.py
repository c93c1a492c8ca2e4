#!/usr/bin/env python3
"""Fresh-process measurements of the benchmark suite: every run kept, medians and spreads.

  fresh.py --bin DIR --tool ZAVAGT --work DIR --sizes N,... --rounds R --out FILE.jsonl
           [--pair-size N] [--libxml2-max N]

For every shape and size, fresh_parse writes the configuration and the same content as XML;
then, round after round, each contender runs once in a process of its own, in four states:

  fresh, thp default   the first parse of a new process, huge pages as the system sets them:
                       cds_bytes (the reader's parse from UTF-8 bytes), pugixml, and also cds
                       (the String entry) and libxml2 (left out at sizes above --libxml2-max)
  fresh, thp off       the same with transparent huge pages disabled for the whole process
                       (prctl(PR_SET_THP_DISABLE)): cds_bytes, pugixml
  warm, thp default    a second parse in the process, after a first one whose result is gone
                       (the re-read of a long-running program): cds_bytes, pugixml, and the two
                       writers, write_bytes (the save's, model to UTF-8 bytes) and write (String
                       writer and c_str)
  warm, thp off        the same without huge pages

In every state round r starts with contender r mod n and goes on in order, so no contender always
runs first or after the same one. At --pair-size (64 MiB when it is among the sizes, else the
largest) two pairs of whole processes, timed from start to exit, their order turned round every
round: `zavagt config check FILE` against pugi_load on the XML file (pugixml's load_file); and a
one-entry change, `zavagt config set` (a new value each round, so that every round saves),
against `zavagt config check FILE -a PC` in an install home whose descriptor the file fits, at
least seven rounds, with the peak resident memory of each process.

One JSON line per case and cell goes to FILE: case, shape, size (asked for), bytes (the config
data stream's, the unit of every speed), input_bytes (the file the case read), state, thp, the
median seconds and min, max, q1, q3 (quartiles, inclusive method), the median minor page faults of
the timed part, rounds, and every run's seconds and faults in round order.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

SHAPES = ("instances", "sections", "realistic")
MIB = 1024 * 1024
# (state, thp, contenders); the XML readers read FILE.xml, the rest FILE.cfg.
CELLS = (
    ("fresh", "default", ("cds_bytes", "pugixml", "cds", "libxml2")),
    ("fresh", "off", ("cds_bytes", "pugixml")),
    ("warm", "default", ("cds_bytes", "pugixml", "write_bytes", "write")),
    ("warm", "off", ("cds_bytes", "pugixml", "write_bytes", "write")),
)
XML_CASES = ("pugixml", "libxml2")


def run(cmd):
    """Wall-clock seconds of one run of cmd and its standard output; fails on a non-zero exit."""
    start = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(cmd), p.returncode, p.stderr.strip()))
    return seconds, p.stdout


def run_measured(cmd):
    """Wall-clock seconds and peak resident bytes of one run of cmd; fails on a non-zero exit."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(cmd), p.returncode, err.strip()))
    return seconds, usage.ru_maxrss * 1024


def rotated(items, r):
    """items in order, starting with item r mod n."""
    k = r % len(items)
    return list(items[k:]) + list(items[:k])


def spread(values):
    """The median, min, max and quartiles of the values (inclusive quartiles: of one value, it)."""
    q1, _, q3 = (statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1
                 else (values[0],) * 3)
    return {"seconds": statistics.median(values), "min": min(values), "max": max(values),
            "q1": q1, "q3": q3}


def measure_shape(driver, pugi_load, tool, work, shape, size, rounds, pair, libxml2_max, out):
    _, made = run([driver, "write", work, shape, str(size)])
    made = json.loads(made)
    files = {"cfg": os.path.join(work, shape + ".cfg"), "xml": os.path.join(work, shape + ".xml")}
    cells = []
    for state, thp, contenders in CELLS:
        if size > libxml2_max:
            contenders = tuple(c for c in contenders if c != "libxml2")
        cells.append((state, thp, contenders))
    runs = {}  # (case, state, thp) -> [(seconds, faults)]
    for r in range(rounds):
        for state, thp, contenders in cells:
            for c in rotated(contenders, r):
                cmd = [driver] + (["--thp-off"] if thp == "off" else []) + \
                    (["--warm"] if state == "warm" else []) + \
                    [c, files["xml"] if c in XML_CASES else files["cfg"]]
                _, res = run(cmd)
                res = json.loads(res)
                runs.setdefault((c, state, thp), []).append((res["seconds"], res["faults"]))
        if pair:
            whole = {"check": [tool, "config", "check", files["cfg"]],
                     "pugi_load": [pugi_load, files["xml"]]}
            for c in rotated(list(whole), r):
                s, _ = run(whole[c])
                runs.setdefault((c, "process", "default"), []).append((s, None))
    for (c, state, thp), rs in runs.items():
        seconds = [s for s, _ in rs]
        faults = [f for _, f in rs if f is not None]
        line = {"case": c, "shape": shape, "size": size, "bytes": made["bytes"],
                "input_bytes": made["xml_bytes"] if c in XML_CASES + ("pugi_load",)
                else made["bytes"],
                "entries": made["entries"], "state": state, "thp": thp}
        line.update(spread(seconds))
        line.update({"faults": statistics.median(faults) if faults else None,
                     "rounds": len(rs), "runs": seconds, "run_faults": faults})
        out.write(json.dumps(line) + "\n")
    out.flush()
    os.remove(files["cfg"])
    os.remove(files["xml"])


def change_pair(driver, tool, work, size, rounds):
    """The one-entry change against the check of the same file, as JSON-ready dicts."""
    home = os.path.join(work, "home")
    os.makedirs(home)
    _, made = run([driver, "home", home, "realistic", str(size)])
    made = json.loads(made)
    cases = {
        "check": lambda r: [tool, "--home", home, "config", "check", made["file"], "-a", "ux"],
        "set": lambda r: [tool, "--home", home, "config", "set", "ux", "-i", made["instance"],
                          made["section"], "%s=round %d" % (made["key"], r)],
    }
    seconds = {c: [] for c in cases}
    peaks = {c: [] for c in cases}
    for r in range(rounds):
        for c in rotated(list(cases), r):
            s, peak = run_measured(cases[c](r))
            seconds[c].append(s)
            peaks[c].append(peak)
    shutil.rmtree(home)
    lines = []
    for c in cases:
        line = {"case": "change_" + c, "shape": "realistic", "size": size, "bytes": made["bytes"],
                "state": "process", "thp": "default"}
        line.update(spread(seconds[c]))
        line.update({"peak": max(peaks[c]), "rounds": rounds, "runs": seconds[c],
                     "run_peaks": peaks[c]})
        lines.append(line)
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="directory of fresh_parse and pugi_load")
    ap.add_argument("--tool", required=True, help="the zavagt executable")
    ap.add_argument("--work", required=True, help="directory for the generated files")
    ap.add_argument("--sizes", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--pair-size", type=int, help="size of the whole-process pairs")
    ap.add_argument("--libxml2-max", type=int, default=1 << 62,
                    help="no libxml2 runs at sizes above this")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    driver = os.path.join(args.bin, "fresh_parse")
    pugi_load = os.path.join(args.bin, "pugi_load")
    sizes = [int(s) for s in args.sizes.split(",")]
    pair = args.pair_size or (64 * MIB if 64 * MIB in sizes else sizes[-1])
    if pair not in sizes:
        sys.exit("--pair-size %d is none of the sizes" % pair)
    with open(args.out, "w") as out:
        for size in sizes:
            for shape in SHAPES:
                start = time.monotonic()
                measure_shape(driver, pugi_load, args.tool, args.work, shape, size, args.rounds,
                              size == pair, args.libxml2_max, out)
                print("fresh.py: %s at %d bytes, %d rounds: %.0f s"
                      % (shape, size, args.rounds, time.monotonic() - start), file=sys.stderr)
        for m in change_pair(driver, args.tool, args.work, pair, max(args.rounds, 7)):
            out.write(json.dumps(m) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
