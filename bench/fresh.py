#!/usr/bin/env python3
"""Fresh-process measurements of the benchmark suite, contenders interleaved, fastest kept.

  fresh.py --bin DIR --tool ZAVAGT --work DIR --sizes N,... --rounds R --out FILE.jsonl

For every shape and size, fresh_parse writes the configuration and the same content as XML;
then, round after round, each contender parses it once in a process of its own (the config data
stream parser, pugixml, libxml2: bytes in memory to nothing). At the largest size the end-to-end
pair runs the same way, timed from process start to exit: `zavagt config check FILE` against
pugi_load on the XML file (pugixml's load_file). Then, at the largest size, a one-entry change
against a check of the same file in an install home whose descriptor the file fits: `zavagt
config set` of one entry (a new value each round, so that every round saves) and `zavagt config
check FILE -a PC`, at least seven rounds, the order of the two turned round every round; their
medians and spreads, and the peak resident memory of each process. One JSON line per measurement
goes to FILE.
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
CONTENDERS = ("cds", "pugixml", "libxml2")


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
        order = list(cases) if r % 2 == 0 else list(reversed(list(cases)))
        for c in order:
            s, peak = run_measured(cases[c](r))
            seconds[c].append(s)
            peaks[c].append(peak)
    shutil.rmtree(home)
    return [{"case": "change_" + c, "shape": "realistic", "size": size, "bytes": made["bytes"],
             "seconds": statistics.median(seconds[c]), "min": min(seconds[c]),
             "max": max(seconds[c]), "peak": max(peaks[c]), "rounds": rounds} for c in cases]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="directory of fresh_parse and pugi_load")
    ap.add_argument("--tool", required=True, help="the zavagt executable")
    ap.add_argument("--work", required=True, help="directory for the generated files")
    ap.add_argument("--sizes", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    driver = os.path.join(args.bin, "fresh_parse")
    pugi_load = os.path.join(args.bin, "pugi_load")
    sizes = [int(s) for s in args.sizes.split(",")]
    with open(args.out, "w") as out:
        for size in sizes:
            for shape in SHAPES:
                _, made = run([driver, "write", args.work, shape, str(size)])
                made = json.loads(made)
                cfg = os.path.join(args.work, shape + ".cfg")
                xml = os.path.join(args.work, shape + ".xml")
                best = {}
                for _ in range(args.rounds):
                    for c in CONTENDERS:
                        _, res = run([driver, c, xml if c != "cds" else cfg])
                        s = json.loads(res)["seconds"]
                        best[c] = min(best.get(c, s), s)
                    if size == sizes[-1]:
                        s, _ = run([args.tool, "config", "check", cfg])
                        best["check"] = min(best.get("check", s), s)
                        s, _ = run([pugi_load, xml])
                        best["pugi_load"] = min(best.get("pugi_load", s), s)
                for c, s in best.items():
                    out.write(json.dumps({"case": c, "shape": shape, "size": size,
                                          "bytes": made["bytes"], "xml_bytes": made["xml_bytes"],
                                          "entries": made["entries"], "seconds": s,
                                          "rounds": args.rounds}) + "\n")
                os.remove(cfg)
                os.remove(xml)
        for m in change_pair(driver, args.tool, args.work, sizes[-1], max(args.rounds, 7)):
            out.write(json.dumps(m) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
