#!/usr/bin/env python3
"""Fresh-process measurements of the benchmark suite, contenders interleaved, fastest kept.

  fresh.py --bin DIR --tool ZAVAGT --work DIR --sizes N,... --rounds R --out FILE.jsonl

For every shape and size, fresh_parse writes the configuration and the same content as XML;
then, round after round, each contender parses it once in a process of its own (the config data
stream parser, pugixml, libxml2: bytes in memory to nothing). At the largest size the end-to-end
pair runs the same way, timed from process start to exit: `zavagt config check FILE` against
pugi_load on the XML file (pugixml's load_file). One JSON line per measurement goes to FILE.
"""
import argparse
import json
import os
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
