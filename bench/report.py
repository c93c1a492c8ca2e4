#!/usr/bin/env python3
"""Prints the performance tables from one run of the benchmark suite.

  report.py RESULTS.json [--peak PEAK.jsonl] [--fresh FRESH.jsonl] [--warm WARM.json]
            [--reference REFERENCE.json]

RESULTS.json is Google Benchmark's JSON output of zavagt_bench (of repeated runs the fastest
counts); PEAK.jsonl holds one line per shape and size, {"shape": ..., "size": ..., "results":
[<parse_peak FILE>, ...], "steps": <parse_peak steps FILE>, "pugixml": <parse_peak pugixml
FILE.xml>}
(shape many_instances: size is the count of instances); FRESH.jsonl is bench/fresh.py's output,
whose cells the tables show as the median and the slowest and fastest run; WARM.json the parses of a second run that kept every freed byte in the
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


# The states of bench/fresh.py, in the order the tables show them: (state, thp, title).
STATES = (
    ("fresh", "default", "Fresh process, transparent huge pages as the system sets them"),
    ("fresh", "off", "Fresh process, transparent huge pages off for the whole process"),
    ("warm", "default", "Warm re-read (a second read in the process, after the first one's "
     "result is gone), huge pages as the system sets them"),
    ("warm", "off", "Warm re-read, transparent huge pages off"),
)
SHAPES = ("instances", "sections", "realistic")
PARSERS = ("cds_bytes", "pugixml", "cds", "libxml2")
WHATS = {"cds_bytes": "config data stream parse from UTF-8 bytes (the reader's), to nothing",
         "cds": "the String entry: String from the bytes, parser, parse, to nothing",
         "pugixml": "pugixml DOM of the same content as XML, built and freed",
         "libxml2": "libxml2 DOM of the same content as XML, built and freed",
         "write_bytes": "the save's writer: model to UTF-8 bytes",
         "write": "String writer, then c_str()",
         "check": "`zavagt config check FILE`, start to exit",
         "pugi_load": "`pugi_load FILE.xml` (pugixml's load_file), start to exit"}
# Targets against pugixml's speed, medians, every shape and size.
PARSE_TARGET = {"fresh": 1.5, "warm": 1.0}
WRITE_TARGET = 2.0
PEAK_TARGET = 2.5
GB_TARGET = 1e9  # bytes a second, realistic shape at 64 MiB, warm


def speed_cell(f):
    """MiB/s of the config data stream's bytes: median (slowest–fastest run)."""
    if not f:
        return ""
    b = f["bytes"] / MIB
    return "%s (%s–%s)" % (fmt(b / f["seconds"]), fmt(b / f["max"]), fmt(b / f["min"]))


def ms_cell(f):
    if not f:
        return ""
    return "%.0f (%.0f–%.0f)" % (f["seconds"] * 1e3, f["min"] * 1e3, f["max"] * 1e3)


def faults_label(n):
    if n is None:
        return "—"
    return "%.1f k" % (n / 1000) if n >= 1000 else "%.0f" % n


def row(cells):
    print("| " + " | ".join(cells) + " |")


def head(cells, left=2, right=1):
    row(cells)
    print("|" + "|".join(["---"] * left + ["---:"] * (len(cells) - left - right) +
                         ["---"] * right) + "|")


class Fresh:
    """bench/fresh.py's cells, looked up by case, shape, size, state and thp."""

    def __init__(self, lines):
        self.by = {(f["case"], f["shape"], f["size"], f.get("state"), f.get("thp")): f
                   for f in lines}
        self.sizes = sorted({f["size"] for f in lines if not f["case"].startswith("change_")})
        self.rounds = sorted({f["rounds"] for f in lines if not f["case"].startswith("change_")})
        self.change = {f["case"]: f for f in lines if f["case"].startswith("change_")}

    def get(self, case, shape, size, state, thp):
        return self.by.get((case, shape, size, state, thp))

    def ratio(self, base, case, shape, size, state, thp):
        """How many times faster case is than base, on medians; None when one is missing."""
        f, b = self.get(case, shape, size, state, thp), self.get(base, shape, size, state, thp)
        return b["seconds"] / f["seconds"] if f and b else None

    def tables(self):
        labels = [size_label(s) for s in self.sizes]
        rounds = "%s rounds" % "–".join(str(r) for r in self.rounds)
        for state, thp, title in STATES:
            print()
            print("%s: MiB/s of the config data stream's bytes, median (slowest–fastest run) of "
                  "%s, each run a process of its own, the contenders' order rotated every round; "
                  "× pugixml = pugixml's median time ÷ the parser's." % (title, rounds))
            print()
            head(["case", "input"] + labels + ["what"])
            for case in PARSERS:
                for shape in SHAPES:
                    cells = [self.get(case, shape, s, state, thp) for s in self.sizes]
                    if any(cells):
                        row([case, shape] + [speed_cell(f) for f in cells] +
                            [WHATS[case] if shape == SHAPES[0] else ""])
            for case, base in (("cds_bytes", "pugixml"), ("cds", "pugixml"),
                               ("cds_bytes", "libxml2")):
                for shape in SHAPES:
                    rs = [self.ratio(base, case, shape, s, state, thp) for s in self.sizes]
                    if any(r is not None for r in rs):
                        row(["%s × %s" % (case, base), shape] + [fmt(r) for r in rs] + [""])

        print()
        print("Minor page faults of the timed part, medians: cds_bytes / pugixml.")
        print()
        head(["state", "thp", "input"] + labels, left=3, right=0)
        for state, thp, _ in STATES:
            for shape in SHAPES:
                cells = []
                for s in self.sizes:
                    a, b = self.get("cds_bytes", shape, s, state, thp), \
                        self.get("pugixml", shape, s, state, thp)
                    cells.append("%s / %s" % (faults_label(a and a["faults"]),
                                              faults_label(b and b["faults"])) if a or b else "")
                row([state, thp, shape] + cells)

        print()
        print("Write against parse, warm (each a second run in its process): MiB/s, median "
              "(slowest–fastest run) of %s; × parse = the writer's speed ÷ cds_bytes' on medians."
              % rounds)
        print()
        head(["case", "thp", "input"] + labels + ["what"], left=3)
        for thp in ("default", "off"):
            for case in ("write_bytes", "write", "cds_bytes"):
                for shape in SHAPES:
                    cells = [self.get(case, shape, s, "warm", thp) for s in self.sizes]
                    if any(cells):
                        row([case, thp, shape] + [speed_cell(f) for f in cells] +
                            [WHATS[case] if shape == SHAPES[0] else ""])
            for case in ("write_bytes", "write"):
                for shape in SHAPES:
                    rs = [self.ratio("cds_bytes", case, shape, s, "warm", thp) for s in self.sizes]
                    if any(r is not None for r in rs):
                        row(["%s × parse" % case, thp, shape] + [fmt(r) for r in rs] + [""])

        pair = [(c, shape, s) for c in ("check", "pugi_load") for shape in SHAPES
                for s in self.sizes if self.get(c, shape, s, "process", "default")]
        if pair:
            print()
            print("End to end, whole processes from start to exit, the order of the two turned "
                  "every round: ms, median (min–max) of %s." % rounds)
            print()
            head(["case", "input", "size", "ms", "× pugi_load", "what"], right=1)
            for c, shape, s in pair:
                f = self.get(c, shape, s, "process", "default")
                r = self.ratio("pugi_load", c, shape, s, "process", "default")
                row([c, shape, size_label(s), ms_cell(f), fmt(r) if c == "check" else "",
                     WHATS[c] if shape == SHAPES[0] else ""])

        if self.change:
            print()
            print("A one-entry change against a check of the same file, in an install home whose "
                  "descriptor the file fits: whole processes, start to exit, the order of the two "
                  "turned round every round; medians of %d rounds, the spread beside them, and "
                  "the peak resident memory of the process."
                  % max(f["rounds"] for f in self.change.values()))
            print()
            print("| case | input | median | min – max | q1 – q3 | peak | × the file | what |")
            print("|---|---|---:|---:|---:|---:|---:|---|")
            whats = {"change_set": "`zavagt config set PC -i INSTANCE SECTION KEY=VALUE`, one "
                     "entry", "change_check": "`zavagt config check FILE -a PC`"}
            for c in ("change_set", "change_check"):
                f = self.change.get(c)
                if f:
                    print("| %s | realistic %s | %.0f ms | %.0f – %.0f ms | %.0f – %.0f ms | %s "
                          "MiB | %.2f | %s |"
                          % (c, size_label(f["bytes"]), f["seconds"] * 1e3, f["min"] * 1e3,
                             f["max"] * 1e3, f.get("q1", f["min"]) * 1e3,
                             f.get("q3", f["max"]) * 1e3, fmt(f["peak"] / MIB, 0),
                             f["peak"] / f["bytes"], whats[c]))

    def targets(self):
        for state, thp, _ in STATES:
            want = PARSE_TARGET[state]
            for shape in SHAPES:
                parts, ok = [], True
                for s in self.sizes:
                    r = self.ratio("pugixml", "cds_bytes", shape, s, state, thp)
                    if r is None:
                        continue
                    ok = ok and r >= want
                    parts.append("%s %.2f%s" % (size_label(s), r, "" if r >= want else " (missed)"))
                if parts:
                    print("- parse (cds_bytes) %s, %s, huge pages %s, × pugixml's speed (target ≥ "
                          "%.1f, medians): %s: %s"
                          % (shape, "fresh process" if state == "fresh" else "warm re-read", thp,
                             want, ", ".join(parts), verdict(ok)))
        for shape in SHAPES:
            parts, ok = [], True
            for s in self.sizes:
                r = self.ratio("libxml2", "cds_bytes", shape, s, "fresh", "default")
                if r is not None:
                    ok = ok and r >= 4
                    parts.append("%s %.2f%s" % (size_label(s), r, "" if r >= 4 else " (missed)"))
            if parts:
                print("- parse (cds_bytes) %s, fresh process, × libxml2's speed (target ≥ 4, "
                      "medians): %s: %s" % (shape, ", ".join(parts), verdict(ok)))
        for thp in ("default", "off"):
            f = self.get("cds_bytes", "realistic", 64 * MIB, "warm", thp)
            if f:
                bps = f["bytes"] / f["seconds"]
                print("- parse (cds_bytes) realistic at 64 MiB, warm, huge pages %s: %.2f GB/s "
                      "(1 GB = 1e9 bytes of the config data stream; %.0f MiB/s), median "
                      "(target ≥ 1 GB/s): %s" % (thp, bps / 1e9, bps / MIB,
                                                 verdict(bps >= GB_TARGET)))
        for thp in ("default", "off"):
            for shape in SHAPES:
                parts, ok = [], True
                for s in self.sizes:
                    r = self.ratio("cds_bytes", "write_bytes", shape, s, "warm", thp)
                    if r is None:
                        continue
                    ok = ok and r >= WRITE_TARGET
                    parts.append("%s %.2f%s" % (size_label(s), r,
                                                "" if r >= WRITE_TARGET else " (missed)"))
                if parts:
                    print("- write (write_bytes) %s, warm, huge pages %s, × the parse's "
                          "(cds_bytes) speed (target ≥ %.0f, medians): %s: %s"
                          % (shape, thp, WRITE_TARGET, ", ".join(parts), verdict(ok)))
        for shape in SHAPES:
            for s in self.sizes:
                c = self.get("check", shape, s, "process", "default")
                pg = self.get("pugi_load", shape, s, "process", "default")
                if c and pg:
                    print("- `zavagt config check` on the %s %s stream: %.0f ms, pugixml loading "
                          "the XML: %.0f ms, medians (target: no slower): %s"
                          % (size_label(c["bytes"]), shape, c["seconds"] * 1e3,
                             pg["seconds"] * 1e3, verdict(c["seconds"] <= pg["seconds"])))
        st, ck = self.change.get("change_set"), self.change.get("change_check")
        if st and ck:
            ratio = st["seconds"] / ck["seconds"]
            peak = st["peak"] / st["bytes"]
            print("- one-entry `zavagt config set` on the %s realistic stream: %.0f ms, `zavagt "
                  "config check` of it: %.0f ms (medians): %.2f× (target ≤ 2.5): %s; peak memory "
                  "%.2f× the file (target ≤ 4): %s"
                  % (size_label(st["bytes"]), st["seconds"] * 1e3, ck["seconds"] * 1e3, ratio,
                     verdict(ratio <= 2.5), peak, verdict(peak <= 4)))


def peak_result(p):
    """The median read of the line's (by peak), and the lowest and highest peak multiples."""
    rs = sorted(p.get("results") or [p["result"]], key=lambda r: r["peak_multiple"])
    return rs[len(rs) // 2], rs[0]["peak_multiple"], rs[-1]["peak_multiple"], len(rs)


def peak_name(p):
    r = peak_result(p)[0]
    if p["shape"] == "many_instances":
        return "many_instances", "%d instances, %s" % (
            p["size"], size_label(r["file_bytes"]) if r["file_bytes"] >= 1024
            else "%d B" % r["file_bytes"])
    return p["shape"], size_label(p.get("size", r["file_bytes"]))


def peak_table(peaks):
    print()
    print("Peak memory of reading a configuration file with the configuration reader "
          "(`ConfigParser::parseConfigFromFile`), as a multiple of the file: the median "
          "(lowest–highest) of %d reads, each in a process of its own, and of the median read "
          "the model alone, each read after a tiny one kept alive (so the code's first pages "
          "count in none); the steps taken one by one in one more read (the file read whole, "
          "the parse of its bytes without the reader's giving the text back, the bytes "
          "released); pugixml loading the same content "
          "as XML, once, against the config data stream's size."
          % max(peak_result(p)[3] for p in peaks))
    print()
    head(["input", "size", "file", "reader's peak", "file read", "parsed", "model alone",
          "pugixml's peak"], right=0)
    for p in peaks:
        (r, low, high, _), st, pg = peak_result(p), p.get("steps") or {}, p.get("pugixml")
        name, size = peak_name(p)
        row([name, size, "%.1f MiB" % (r["file_bytes"] / MIB),
             "%.2f× (%.2f–%.2f)%s" % (r["peak_multiple"], low, high,
                                     "" if r["parsed"] else " (PARSE FAILED)"),
             fmt(st.get("after_read")) + "×" if st else "",
             fmt(st.get("after_parse")) + "×" if st else "",
             "%.2f×" % r["model"],
             "%.2f×" % (pg["peak"] / r["file_bytes"]) if pg else ""])


def peak_targets(peaks):
    for p in peaks:
        r = peak_result(p)[0]
        name, size = peak_name(p)
        m = r["peak_multiple"]
        print("- peak memory of reading %s (%s, %s) with the configuration reader: %.2f× the file "
              "(median; target ≤ %.1f): %s; the model alone %.2f× (target ≤ 3): %s"
              % (size, name, "parsed" if r["parsed"] else "PARSE FAILED", m, PEAK_TARGET,
                 verdict(m <= PEAK_TARGET and r["parsed"]), r["model"], verdict(r["model"] <= 3)))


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

    fresh = Fresh(load_jsonl(args.fresh)) if args.fresh else None
    if fresh:
        fresh.tables()
    peaks = load_jsonl(args.peak) if args.peak else []
    if peaks:
        peak_table(peaks)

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

    if fresh:
        fresh.targets()
    if peaks:
        peak_targets(peaks)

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
