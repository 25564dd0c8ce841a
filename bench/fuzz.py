"""Fuzzes the converter for as long as asked: the mutation run of tests/python/test_fuzz.py,
round after round with fresh mutants, until the time is up.

    python bench/fuzz.py --seconds 600 [--count 2000] [--seed S] [--jobs N] [--formats nnef tar]

Every mutant that kills or hangs a conversion, that converts to a file the converter
cannot read back, that is refused with a bare Python error (one naming neither the
file nor a node), and every table archive that is not refused, is saved under
--save-dir with a note of its outcome, and the run ends with status 1. A round is remade exactly by its seed
text, printed at its start."""

import argparse
import collections
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import fuzzing  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=300, help="how long to run (whole rounds)")
    p.add_argument("--count", type=int, default=2000, help="mutants per format and round")
    p.add_argument("--seed", default="bench", help="seed text; round r uses SEED-r")
    p.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2), help="children at once")
    p.add_argument("--formats", nargs="+", default=list(fuzzing.FORMATS), choices=fuzzing.FORMATS)
    p.add_argument("--timeout", type=float, default=60, help="seconds one conversion may take")
    p.add_argument("--memory", type=int, default=4096, help="address space of a child, MiB")
    p.add_argument("--save-dir", default=os.path.join(tempfile.gettempdir(), "orvane-fuzz-failures"))
    a = p.parse_args()

    deadline = time.monotonic() + a.seconds
    totals = collections.Counter()
    failures = []
    work = tempfile.mkdtemp(prefix="orvane-fuzz-")
    cache = os.path.join(work, "seeds")
    os.makedirs(cache)
    round_no = 0
    try:
        while time.monotonic() < deadline or round_no == 0:
            seed = "%s-%d" % (a.seed, round_no)
            started = time.monotonic()
            folder = os.path.join(work, "round")
            shutil.rmtree(folder, ignore_errors=True)
            counts = {f: a.count for f in a.formats}
            if "archive" in counts:  # the hostile archive table, once per round
                counts["archive"] = len(fuzzing.HOSTILE_ARCHIVES)
            jobs = fuzzing.make_mutants(seed, counts, folder, cache)

            def report(job, outcome):
                saved = fuzzing.save_failure(job, outcome, a.save_dir)
                failures.append((outcome, saved))
                print("  %s: %s" % (outcome, saved), flush=True)

            outcomes = fuzzing.run_jobs(jobs, timeout=a.timeout, memory=a.memory << 20, parallel=a.jobs,
                                        on_death=report)
            probes = fuzzing.parser_probes(jobs, outcomes)
            probed = fuzzing.run_jobs(probes, timeout=a.timeout, memory=a.memory << 20, parallel=a.jobs)
            for job, outcome in zip(probes, probed):
                if outcome == "ok":
                    report(job, "the NNEF check refused a graph the parser accepts")
            for job, outcome in zip(jobs, outcomes):
                totals[job["fmt"], "mutants"] += 1
                totals[job["fmt"], "died" if fuzzing.is_death(outcome) else "ok" if outcome == "ok" else "error"] += 1
                if "hang" in outcome and fuzzing.is_death(outcome):
                    totals[job["fmt"], "hang"] += 1
                if fuzzing.is_round_trip_failure(outcome):
                    totals[job["fmt"], "roundtrip"] += 1
                    report(job, outcome)
                if fuzzing.bare_error(job, outcome):
                    totals[job["fmt"], "bare"] += 1
                    report(job, "bare error: " + outcome)
                if fuzzing.hostile_archive_failure(job, outcome):
                    totals[job["fmt"], "hostile"] += 1
                    report(job, "hostile archive not refused: " + outcome)
                # Mutants of small fixtures that run out of memory met an allocation
                # sized by a damaged extent: kept for a look, not counted as deaths.
                if fuzzing.is_out_of_memory(outcome):
                    totals[job["fmt"], "memory"] += 1
                    print("  out of memory: %s" % fuzzing.save_failure(job, outcome, a.save_dir), flush=True)
            print("round %s: %d mutants in %.1f s, %d refused graphs checked against the parser"
                  % (seed, len(jobs), time.monotonic() - started, len(probes)), flush=True)
            round_no += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for fmt in a.formats:
        print("%-10s mutants %6d  converted %6d  refused %6d  out of memory %d  died %d (hangs %d)  "
              "round-trip failures %d  bare errors %d  archives not refused %d"
              % (fmt, totals[fmt, "mutants"], totals[fmt, "ok"], totals[fmt, "error"], totals[fmt, "memory"],
                 totals[fmt, "died"], totals[fmt, "hang"], totals[fmt, "roundtrip"], totals[fmt, "bare"],
                 totals[fmt, "hostile"]))
    print("%d failures%s" % (len(failures), (", saved in " + a.save_dir) if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
