#!/usr/bin/env python3
"""Prints the performance table from one run of the benchmark suite.

  report.py RESULTS.json [--peak PEAK.jsonl]

RESULTS.json is Google Benchmark's JSON output of zavagt_bench (of repeated runs the fastest
counts); PEAK.jsonl holds one line per
shape, {"shape": ..., "result": <parse_peak's object>}. The table is Markdown, on standard output.
Throughputs are MiB of input text per second (the config data stream's bytes for the
configuration cases, also for their libxml2 baseline, which reads the same content as XML).
"""
import argparse
import json
import sys

MIB = 1024 * 1024
UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

# Rows of the table, in order: (case, input, what the row is).
ROWS = [
    ("parse", "instances", "config data stream parse, from UTF-8 bytes to the model"),
    ("parse", "sections", ""),
    ("write", "instances", "config data stream write, from the model to UTF-8 bytes"),
    ("write", "sections", ""),
    ("xml_dom", "instances", "baseline: libxml2 DOM of the same content as XML"),
    ("xml_dom", "sections", ""),
    ("memchr", "instances", "floor: memchr scan for [ and ] over the stream"),
    ("memchr", "sections", ""),
    ("copy", "instances", "AgentConfig copy"),
    ("copy", "sections", ""),
    ("validate", "instances", "ConfigValidator::checkConfig against the agent's metadata"),
    ("update_overwrite", "sections", "merge: every entry of the configuration overwritten"),
    ("update_add_sections", "new_sections", "merge: new sections into 100 sections"),
    ("add_sections", "count", "addSection one by one into one instance"),
    ("array_append", "exact_fit", "Array<long>::append one at a time (growth fixed by design)"),
    ("array_append", "doubled_ahead", "the same with the capacity doubled ahead by the caller"),
    ("utf8_to_string", "utf8_ascii", "String from UTF-8"),
    ("utf8_to_string", "utf8_mixed", ""),
    ("string_to_utf8", "utf8_ascii", "String to UTF-8"),
    ("string_to_utf8", "utf8_mixed", ""),
    ("descriptor_load", "descriptor", "AgentFactory::buildAgent (file, DOM, builder)"),
    ("xml_dom", "descriptor", "baseline: libxml2 DOM of the descriptor"),
    ("lookup", None, "AgentFactory::getAgentMetaFile, one directory"),
    ("readdir_floor", None, "floor: readdir alone"),
    ("readdir_stat_floor", None, "floor: readdir and fstatat per entry"),
    ("trace", "plain", "trace floor: an out-of-line no-op"),
    ("trace", "traced_flags_none", "the same no-op with a trace point, flags 0"),
    ("trace", "traced_flags_error", "flags error (the default; entry/exit off)"),
    ("trace", "traced_flow_discarded", "for scale: entry/exit on, records discarded"),
    ("trace", "error_line_untaken", "flags error, an error line on a branch not taken"),
    ("trace", "error_line_kept", "for scale: a failure, its error line kept as the last error "
     "with flags 0"),
]


def load(path):
    with open(path) as f:
        doc = json.load(f)
    runs = {}
    for b in doc.get("benchmarks", []):
        parts = [p for p in b["run_name"].split("/")
                 if p != "real_time" and not p.startswith("repeats:")]
        if len(parts) != 3:
            continue
        key = (parts[0], parts[1], int(parts[2]))
        if b.get("run_type") == "aggregate":
            # Of repeated runs, the fastest: the one the rest of the machine disturbed least.
            agg = b.get("aggregate_name")
            entry = runs.setdefault(key, {})
            seconds = b["real_time"] * UNIT[b["time_unit"]]
            if agg == "min" or (agg == "median" and entry.get("of") != "min"):
                entry.update(seconds=seconds, bytes=b.get("bytes", 0), items=b.get("items", 0),
                             instances=b.get("instances", 0), sections=b.get("sections", 0),
                             of=agg)
            elif agg == "stddev":
                entry["stddev"] = seconds
            continue
        entry = runs.setdefault(key, {})
        if b.get("error_occurred"):
            entry["error"] = b.get("error_message", "error")
            continue
        entry.update(seconds=b["real_time"] * UNIT[b["time_unit"]], bytes=b.get("bytes", 0),
                     items=b.get("items", 0), instances=b.get("instances", 0),
                     sections=b.get("sections", 0))
    return doc.get("context", {}), runs


def size_label(n):
    if n >= MIB:
        return "%d MiB" % (n // MIB)
    if n >= 1024:
        return "%d KiB" % (n // 1024)
    return "%d B" % n


def fmt(x, digits=2):
    if x is None:
        return "—"
    if x >= 100:
        return "%.0f" % x
    if x >= 10:
        return "%.1f" % x
    return ("%%.%df" % digits) % x


class Table:
    def __init__(self, runs):
        self.runs = runs

    def run(self, case, inp, size):
        r = self.runs.get((case, inp, size))
        return r if r and "seconds" in r else None

    def sizes(self, case, inp):
        return sorted(s for (c, i, s), r in self.runs.items()
                      if c == case and i == inp and "seconds" in r)

    def inputs(self, case):
        return sorted({i for (c, i, s) in self.runs if c == case})

    def mibs(self, case, inp, size):
        r = self.run(case, inp, size)
        if not r or not r.get("bytes"):
            return None
        return r["bytes"] / r["seconds"] / MIB

    def ratio(self, base_case, base_inp, case, inp, size):
        """How many times faster the case is than the baseline on the same input."""
        r, b = self.run(case, inp, size), self.run(base_case, base_inp, size)
        if not r or not b:
            return None
        return b["seconds"] / r["seconds"]

    def linearity(self, case, inp):
        sizes = self.sizes(case, inp)
        if MIB not in sizes or sizes[-1] <= MIB:
            return None, None
        a, b = self.mibs(case, inp, MIB), self.mibs(case, inp, sizes[-1])
        if not a or not b:
            return None, None
        return b / a, sizes[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--peak")
    args = ap.parse_args()
    context, runs = load(args.results)
    t = Table(runs)

    text_sizes = sorted({s for (c, i, s) in runs
                         if c in ("parse", "write", "copy", "validate", "utf8_to_string",
                                  "update_add_sections", "descriptor_load") and s > 0})
    head = ["case", "input"] + [size_label(s) for s in text_sizes] + [
        "Mitems/s", "× libxml2", "× floor", "linearity", "what"]
    print("Throughput in MiB/s of input text at each generated size (the configuration cases "
          "count the config data stream's bytes); Mitems/s, × libxml2 and × floor at the largest "
          "size measured; × = how many times faster than the baseline (below 1: slower); "
          "linearity = throughput at the largest size / at 1 MiB.")
    print()
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join(["---"] * 2 + ["---:"] * (len(head) - 3) + ["---"]) + "|")

    notes = []
    for case, inp, what in ROWS:
        inputs = [inp] if inp else t.inputs(case)
        for i in inputs:
            sizes = t.sizes(case, i)
            err = [r["error"] for (c, ii, s), r in runs.items() if c == case and ii == i
                   and "error" in r]
            if not sizes and not err:
                continue
            cells = [case, i]
            for s in text_sizes:
                cells.append(fmt(t.mibs(case, i, s)) if s in sizes else "")
            top = sizes[-1] if sizes else None
            r = t.run(case, i, top) if top is not None else None
            items = r["items"] / r["seconds"] / 1e6 if r and r.get("items") else None
            cells.append(fmt(items))
            xml = floor = None
            if case not in ("xml_dom", "memchr") and top is not None:
                xml = t.ratio("xml_dom", i, case, i, top)
                floor = t.ratio("memchr", i, case, i, top)
            if case == "lookup":
                floor = t.ratio("readdir_stat_floor", i, case, i, top)
            if case == "trace" and i != "plain":
                floor = t.ratio("trace", "plain", case, i, 0)
            cells.append(fmt(xml))
            cells.append(fmt(floor, 3))
            lin, at = t.linearity(case, i)
            cells.append("" if lin is None else
                         fmt(lin) + ("" if at == 64 * MIB else " (%s)" % size_label(at)))
            if err:
                what = (what + "; " if what else "") + "failed: " + err[0]
            if r and not r.get("bytes") and len(sizes) > 1:
                per = ["%s: %s" % (s, fmt(t.run(case, i, s)["items"] / t.run(case, i, s)["seconds"]
                                          / 1e6)) for s in sizes]
                what = (what + "; " if what else "") + "Mitems/s by count " + ", ".join(per)
            if case == "trace" and r:
                what = (what + "; " if what else "") + "%.2f ns/call" % (r["seconds"] * 1e9)
            cells.append(what)
            print("| " + " | ".join(cells) + " |")

    print()
    print("Targets (measured side by side in this run):")
    print()
    for shape in ("instances", "sections"):
        sizes = t.sizes("parse", shape)
        for s in [x for x in (MIB, sizes[-1] if sizes else None) if x in sizes] or sizes[-1:]:
            x = t.ratio("xml_dom", shape, "parse", shape, s)
            if x is not None:
                print("- parse %s at %s: %.2f× libxml2's DOM parse (target ≥ 2): %s"
                      % (shape, size_label(s), x, "met" if x >= 2 else "MISSED"))
        for s in sizes[-1:]:
            w, p = t.mibs("write", shape, s), t.mibs("parse", shape, s)
            if w and p:
                print("- write %s at %s: %.2f× the parse's throughput (target ≥ 1): %s"
                      % (shape, size_label(s), w / p, "met" if w >= p else "MISSED"))
        for case in ("parse", "write"):
            lin, at = t.linearity(case, shape)
            if lin is not None:
                print("- %s %s linearity, %s vs 1 MiB: %.2f (target 0.80 to 1.20): %s"
                      % (case, shape, size_label(at), lin,
                         "met" if 0.8 <= lin <= 1.2 else "MISSED"))

    if args.peak:
        with open(args.peak) as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                p = json.loads(line)
                r = p["result"]
                m = r["peak_multiple"]
                print("- peak memory of reading %s (%s, %s): %.2f× the text (target ≤ 6): %s; "
                      "resident after each step: file %.2f×, String %.2f×, parser %.2f×, "
                      "parse %.2f×, model alone %.2f× (of which in use by malloc %.2f×)"
                      % (size_label(r["file_bytes"]) if r["file_bytes"] >= 1024 else
                         "%d B" % r["file_bytes"], p["shape"],
                         "parsed" if r["parsed"] else "PARSE FAILED", m,
                         "met" if m <= 6 else "MISSED", r["after_read"], r["after_string"],
                         r["after_parser"], r["after_parse"], r["model"],
                         r.get("heap_model", float("nan"))))

    plain = t.run("trace", "plain", 0)
    for mode in ("traced_flags_none", "traced_flags_error", "error_line_untaken"):
        r = t.run("trace", mode, 0)
        if not plain or not r:
            continue
        delta = (r["seconds"] - plain["seconds"]) * 1e9
        noise = ((r.get("stddev", 0) ** 2 + plain.get("stddev", 0) ** 2) ** 0.5) * 1e9
        line = ("- trace point, %s: %+.2f ns per call against the plain call (noise ±%.2f ns)"
                % (mode.replace("traced_", ""), delta, 2 * noise))
        shares = []
        for shape in ("instances", "sections"):
            sizes = t.sizes("parse", shape)
            pr = t.run("parse", shape, sizes[-1]) if sizes else None
            if pr and pr.get("sections"):
                # parse and getInstanceStrings once; buildInstance and the instance's
                # findEndOfBlock per instance; findEndOfBlock, buildSection and
                # parseKeyValPairs per section.
                calls = 2 + 2 * pr["instances"] + 3 * pr["sections"]
                shares.append("%.4f%% of a %s parse (%d traced calls)"
                              % (100 * calls * max(delta, 0) * 1e-9 / pr["seconds"], shape,
                                 calls))
        if shares:
            line += "; that is " + " and ".join(shares)
        print(line)

    lk = t.run("lookup", "dir%d" % 10000, 0) or next(
        (t.run("lookup", i, 0) for i in t.inputs("lookup")), None)
    if lk:
        print("- descriptor lookup: %.2f ms for %d files" % (lk["seconds"] * 1e3, lk["items"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
