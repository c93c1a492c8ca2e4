#!/usr/bin/env python3
"""Prints the performance tables from one run of the benchmark suite.

  report.py RESULTS.json [--peak PEAK.jsonl] [--fresh FRESH.jsonl] [--warm WARM.json]
            [--reference REFERENCE.json]

RESULTS.json is Google Benchmark's JSON output of zavagt_bench (of repeated runs the fastest
counts); PEAK.jsonl holds one line per shape, {"shape": ..., "result": <parse_peak FILE>,
"steps": <parse_peak steps FILE>, "pugixml": <parse_peak pugixml FILE.xml>}; FRESH.jsonl is
bench/fresh.py's output; WARM.json the parses of a second run that kept every freed byte in the
process (--keep_freed_memory=1); REFERENCE.json holds the figures of an earlier table that every row is
held to. The tables are Markdown, on standard output. Throughputs are MiB of input text per second
(the config data stream's bytes for the configuration cases, also for their XML baselines, which
read the same content as XML).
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
    ("parse", "realistic", ""),
    ("write", "instances", "config data stream write, from the model to UTF-8 bytes"),
    ("write", "sections", ""),
    ("write", "realistic", ""),
    ("xml_dom", "instances", "baseline: libxml2 DOM of the same content as XML"),
    ("xml_dom", "sections", ""),
    ("xml_dom", "realistic", ""),
    ("xml_pugi", "instances", "baseline: pugixml DOM of the same content as XML"),
    ("xml_pugi", "sections", ""),
    ("xml_pugi", "realistic", ""),
    ("memchr", "instances", "floor: memchr scan for [ and ] over the stream"),
    ("memchr", "sections", ""),
    ("memchr", "realistic", ""),
    ("copy", "instances", "AgentConfig copy"),
    ("copy", "sections", ""),
    ("copy", "realistic", ""),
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
    ("xml_pugi", "descriptor", "baseline: pugixml DOM of the descriptor"),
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


def verdict(ok):
    return "met" if ok else "MISSED"


def load_jsonl(path):
    out = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                out.append(json.loads(line))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--peak")
    ap.add_argument("--fresh")
    ap.add_argument("--warm")
    ap.add_argument("--reference")
    args = ap.parse_args()
    context, runs = load(args.results)
    t = Table(runs)

    text_sizes = sorted({s for (c, i, s) in runs
                         if c in ("parse", "write", "copy", "validate", "utf8_to_string",
                                  "update_add_sections", "descriptor_load") and s > 0})
    head = ["case", "input"] + [size_label(s) for s in text_sizes] + [
        "Mitems/s", "× libxml2", "× pugixml", "× floor", "linearity", "what"]
    print("Throughput in MiB/s of input text at each generated size (the configuration cases "
          "count the config data stream's bytes); Mitems/s, × libxml2, × pugixml and × floor at "
          "the largest size measured; × = how many times faster than the baseline (below 1: "
          "slower); linearity = throughput at the largest size / at 1 MiB.")
    print()
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join(["---"] * 2 + ["---:"] * (len(head) - 3) + ["---"]) + "|")

    current = {}  # "case/input" -> {column: value}, for the comparison with the reference
    for case, inp, what in ROWS:
        inputs = [inp] if inp else t.inputs(case)
        for i in inputs:
            sizes = t.sizes(case, i)
            err = [r["error"] for (c, ii, s), r in runs.items() if c == case and ii == i
                   and "error" in r]
            if not sizes and not err:
                continue
            row = current.setdefault(case + "/" + i, {})
            cells = [case, i]
            for s in text_sizes:
                m = t.mibs(case, i, s) if s in sizes else None
                if m is not None:
                    row[size_label(s)] = m
                cells.append(fmt(m) if s in sizes else "")
            top = sizes[-1] if sizes else None
            r = t.run(case, i, top) if top is not None else None
            items = r["items"] / r["seconds"] / 1e6 if r and r.get("items") else None
            if items is not None:
                row["Mitems/s"] = items
            cells.append(fmt(items))
            xml = pugi = floor = None
            if case not in ("xml_dom", "xml_pugi", "memchr") and top is not None:
                xml = t.ratio("xml_dom", i, case, i, top)
                pugi = t.ratio("xml_pugi", i, case, i, top)
                floor = t.ratio("memchr", i, case, i, top)
            if case == "lookup":
                floor = t.ratio("readdir_stat_floor", i, case, i, top)
            if case == "trace" and i != "plain":
                floor = t.ratio("trace", "plain", case, i, 0)
            cells.append(fmt(xml))
            cells.append(fmt(pugi))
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

    fresh = load_jsonl(args.fresh) if args.fresh else []
    if fresh:
        fsizes = sorted({f["size"] for f in fresh})
        by = {(f["case"], f["shape"], f["size"]): f for f in fresh}
        print()
        print("Fresh processes: each parse once in a process of its own (fresh memory), the "
              "contenders interleaved, the fastest of %d rounds; MiB/s of the config data "
              "stream's bytes; `check` and `pugi_load` are whole processes, start to exit, in ms."
              % max(f["rounds"] for f in fresh if not f["case"].startswith("change_")))
        print()
        fhead = ["case", "input"] + [size_label(s) for s in fsizes] + [
            "× libxml2", "× pugixml", "what"]
        print("| " + " | ".join(fhead) + " |")
        print("|" + "|".join(["---"] * 2 + ["---:"] * (len(fhead) - 3) + ["---"]) + "|")
        whats = {"cds": "config data stream parse, UTF-8 bytes in memory to nothing",
                 "pugixml": "pugixml DOM of the same content as XML, built and freed",
                 "libxml2": "libxml2 DOM of the same content as XML, built and freed"}
        for c in ("cds", "pugixml", "libxml2"):
            for shape in ("instances", "sections", "realistic"):
                cells = ["fresh_" + c, shape]
                for s in fsizes:
                    f = by.get((c, shape, s))
                    cells.append(fmt(f["bytes"] / f["seconds"] / MIB) if f else "")
                top = fsizes[-1]
                f, x, pg = by.get((c, shape, top)), by.get(("libxml2", shape, top)), \
                    by.get(("pugixml", shape, top))
                cells.append(fmt(x["seconds"] / f["seconds"]) if f and x and c == "cds" else "")
                cells.append(fmt(pg["seconds"] / f["seconds"]) if f and pg and c == "cds" else "")
                cells.append(whats[c] if shape == "instances" else "")
                print("| " + " | ".join(cells) + " |")
        for c, what in (("check", "`zavagt config check FILE`, start to exit"),
                        ("pugi_load", "pugixml load_file of the XML, start to exit")):
            for shape in ("instances", "sections", "realistic"):
                f = by.get((c, shape, fsizes[-1]))
                if not f:
                    continue
                cells = [c, shape] + ["" for _ in fsizes[:-1]] + [
                    "%.0f ms" % (f["seconds"] * 1e3), "", "",
                    what if shape == "instances" else ""]
                print("| " + " | ".join(cells) + " |")

    change = {f["case"]: f for f in fresh if f["case"].startswith("change_")}
    if change:
        print()
        print("A one-entry change against a check of the same file, in an install home whose "
              "descriptor the file fits: whole processes, start to exit, the order of the two "
              "turned round every round; medians of %d rounds, the spread beside them, and the "
              "peak resident memory of the process."
              % max(f["rounds"] for f in change.values()))
        print()
        print("| case | input | median | min – max | peak | × the file | what |")
        print("|---|---|---:|---:|---:|---:|---|")
        whats = {"change_set": "`zavagt config set PC -i INSTANCE SECTION KEY=VALUE`, one entry",
                 "change_check": "`zavagt config check FILE -a PC`"}
        for c in ("change_set", "change_check"):
            f = change.get(c)
            if f:
                print("| %s | realistic %s | %.0f ms | %.0f – %.0f ms | %s MiB | %.2f | %s |"
                      % (c, size_label(f["bytes"]), f["seconds"] * 1e3, f["min"] * 1e3,
                         f["max"] * 1e3, fmt(f["peak"] / MIB, 0), f["peak"] / f["bytes"],
                         whats[c]))

    warm = Table(load(args.warm)[1]) if args.warm else None
    if warm:
        wsizes = sorted({s for (c, i, s) in warm.runs if c == "parse"})
        print()
        print("Memory kept: the parses again in a run that keeps every freed byte in the process, "
              "so that no run pays for the first touch of its pages and none depends on the "
              "cases before it; MiB/s of the config data stream's bytes.")
        print()
        whead = ["case", "input"] + [size_label(s) for s in wsizes] + ["× libxml2", "× pugixml"]
        print("| " + " | ".join(whead) + " |")
        print("|" + "|".join(["---"] * 2 + ["---:"] * (len(whead) - 2)) + "|")
        for c in ("parse", "xml_pugi", "xml_dom"):
            for shape in ("instances", "sections", "realistic"):
                cells = ["warm_" + c, shape] + [fmt(warm.mibs(c, shape, s)) for s in wsizes]
                top = wsizes[-1] if wsizes else None
                cells.append(fmt(warm.ratio("xml_dom", shape, c, shape, top))
                             if c == "parse" and top else "")
                cells.append(fmt(warm.ratio("xml_pugi", shape, c, shape, top))
                             if c == "parse" and top else "")
                print("| " + " | ".join(cells) + " |")

    print()
    print("Targets (measured side by side in this run):")
    print()
    for shape in ("instances", "sections", "realistic"):
        sizes = t.sizes("parse", shape)
        for s in [x for x in (MIB, sizes[-1] if sizes else None) if x in sizes] or sizes[-1:]:
            x = t.ratio("xml_dom", shape, "parse", shape, s)
            pg = t.ratio("xml_pugi", shape, "parse", shape, s)
            if x is not None and pg is not None:
                print("- parse %s at %s: %.2f× pugixml's parse (target ≥ 1): %s; %.2f× libxml2's "
                      "(target ≥ 4): %s" % (shape, size_label(s), pg, verdict(pg >= 1), x,
                                            verdict(x >= 4)))
        if warm:
            for s in [x for x in (MIB, 64 * MIB) if x in warm.sizes("parse", shape)]:
                x = warm.ratio("xml_dom", shape, "parse", shape, s)
                pg = warm.ratio("xml_pugi", shape, "parse", shape, s)
                if x is not None and pg is not None:
                    print("- parse %s at %s, memory kept: %.2f× pugixml's (target ≥ 1): %s; "
                          "%.2f× libxml2's (target ≥ 4): %s"
                          % (shape, size_label(s), pg, verdict(pg >= 1), x, verdict(x >= 4)))
        if fresh:
            by = {(f["case"], f["shape"], f["size"]): f for f in fresh}
            for s in sorted({f["size"] for f in fresh}):
                c, pg, x = by.get(("cds", shape, s)), by.get(("pugixml", shape, s)), \
                    by.get(("libxml2", shape, s))
                if c and pg and x:
                    a, b = pg["seconds"] / c["seconds"], x["seconds"] / c["seconds"]
                    print("- parse %s at %s in a fresh process: %.2f× pugixml's (target ≥ 1): %s; "
                          "%.2f× libxml2's (target ≥ 4): %s"
                          % (shape, size_label(s), a, verdict(a >= 1), b, verdict(b >= 4)))
            top = max(f["size"] for f in fresh)
            c, pg = by.get(("check", shape, top)), by.get(("pugi_load", shape, top))
            if c and pg:
                print("- `zavagt config check` on the %s %s stream: %.0f ms, pugixml loading the "
                      "XML: %.0f ms (target: no slower): %s"
                      % (size_label(c["bytes"]), shape, c["seconds"] * 1e3, pg["seconds"] * 1e3,
                         verdict(c["seconds"] <= pg["seconds"])))
        for s in [x for x in (MIB, sizes[-1] if sizes else None) if x in sizes]:
            w, p = t.mibs("write", shape, s), t.mibs("parse", shape, s)
            if w and p:
                print("- write %s at %s: %.2f× the parse's throughput (target ≥ 2): %s"
                      % (shape, size_label(s), w / p, verdict(w >= 2 * p)))
        for case in ("parse", "write"):
            lin, at = t.linearity(case, shape)
            if lin is not None:
                print("- %s %s linearity, %s vs 1 MiB: %.2f (target 0.80 to 1.20): %s"
                      % (case, shape, size_label(at), lin, verdict(0.8 <= lin <= 1.2)))
        if warm:
            lin, at = warm.linearity("parse", shape)
            if lin is not None:
                print("- parse %s linearity, memory kept, %s vs 1 MiB: %.2f (target 0.80 to 1.20): "
                      "%s" % (shape, size_label(at), lin, verdict(0.8 <= lin <= 1.2)))

    if change.get("change_set") and change.get("change_check"):
        st, ck = change["change_set"], change["change_check"]
        ratio = st["seconds"] / ck["seconds"]
        peak = st["peak"] / st["bytes"]
        print("- one-entry `zavagt config set` on the %s realistic stream: %.0f ms, `zavagt config "
              "check` of it: %.0f ms (medians): %.2f× (target ≤ 2.5): %s; peak memory %.2f× the "
              "file (target ≤ 4): %s"
              % (size_label(st["bytes"]), st["seconds"] * 1e3, ck["seconds"] * 1e3, ratio,
                 verdict(ratio <= 2.5), peak, verdict(peak <= 4)))

    if args.peak:
        for p in load_jsonl(args.peak):
            r, st, pg = p["result"], p.get("steps"), p.get("pugixml")
            m = r["peak_multiple"]
            line = ("- peak memory of reading %s (%s, %s) with the configuration reader: %.2f× the "
                    "file (target ≤ 4): %s; the model alone %.2f× resident, %.2f× in use by malloc "
                    "(target ≤ 3): %s"
                    % (size_label(r["file_bytes"]) if r["file_bytes"] >= 1024 else
                       "%d B" % r["file_bytes"], p["shape"],
                       "parsed" if r["parsed"] else "PARSE FAILED", m, verdict(m <= 4),
                       r["model"], r["heap_model"], verdict(max(r["model"], r["heap_model"]) <= 3)))
            if st:
                line += ("; step by step: file %.2f×, String %.2f×, parser %.2f×, parse %.2f×, "
                         "model alone %.2f×" % (st["after_read"], st["after_string"],
                                                st["after_parser"], st["after_parse"],
                                                st["model"]))
            if pg:
                line += "; pugixml loading the same content as XML: %.2f× the stream" % (
                    pg["peak"] / r["file_bytes"])
            print(line)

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
        for shape in ("instances", "sections", "realistic"):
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

    if args.reference:
        with open(args.reference) as f:
            ref = json.load(f)["rows"]
        # The baselines and floors are not the library's code: how they compare with the
        # reference run tells how this machine and run compare with that one.
        baselines = ("xml_dom", "xml_pugi", "memchr", "readdir_floor", "readdir_stat_floor")
        slower, compared, drift = [], 0, []
        for key, cols in ref.items():
            base = key.split("/")[0] in baselines or key == "trace/plain"
            for col, before in cols.items():
                now = current.get(key, {}).get(col)
                if now is None:
                    continue
                if base:
                    drift.append(now / before)
                    continue
                compared += 1
                if now < before:
                    slower.append("%s %s %s (was %s, %.2f×)" % (key, col, fmt(now), fmt(before),
                                                                now / before))
        if compared:
            print("- every figure of the library at least as fast as the reference table (%d "
                  "compared): %s%s" % (compared, verdict(not slower),
                                       "" if not slower else "; slower: " + "; ".join(slower)))
        if drift:
            drift.sort()
            print("- the baselines and floors of this run against the reference run: median %.2f×, "
                  "%.2f× to %.2f× (the machine's state; the library's figures move with it)"
                  % (drift[len(drift) // 2], drift[0], drift[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
