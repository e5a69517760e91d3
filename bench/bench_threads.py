"""Reader threads' throughput while another thread commits durably.

Reader threads call `get` in a loop on a read-only handle of the database
file (attached to the writer in the same process), first alone, then while
one more thread inserts rows durably (each insert syncs the file). A commit
that keeps the interpreter lock stops every reader for its whole sync; one
that releases it lets them go on. The figure of merit is the readers'
throughput with the committer as a share of their throughput alone; the
committer's own rate is shown beside it. A second pair of rows has the
readers on the writer's own handle, where each commit also holds the engine
lock the readers need. One reader is the default: several readers already
take turns at the interpreter lock among themselves, which hides the
committer's share.

Each measurement runs in a fresh interpreter; with --baseline DIR (a
directory holding another build of the module, e.g. one from before the
lock was released) the two builds run in interleaved rounds, and medians
are reported.

    PYTHONPATH=build/<dir>/binding python3 bench/bench_threads.py \\
        [--baseline /path/to/other/binding] [--rounds 5] [--seconds 1.0] [--readers 1] [--pairs 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
])
ROWS = 1_000


def measure(path, readers, seconds, same_handle, pairs):
    """One run: (reads per second alone, reads per second with the
    committer, commits per second)."""
    from quillstore import Database

    writer = Database.open(path)
    writer.register_collection("users", FIELDS, "id")
    with writer.transaction():
        for i in range(ROWS):
            writer.insert("users", {"id": i, "name": f"user {i}"})
    reader_db = writer if same_handle else Database.open(path, read_only=True)

    def phase(with_committer):
        stop = threading.Event()
        counts = [0] * readers
        commits = [0]

        def read(slot):
            k = slot
            n = 0
            while not stop.is_set():
                reader_db.get("users", k % ROWS)
                k += 7
                n += 1
            counts[slot] = n

        def commit():
            i = ROWS + 1_000_000 * (1 + int(with_committer))
            while not stop.is_set():
                writer.insert("users", {"id": i, "name": "new"})
                i += 1
                commits[0] += 1

        threads = [threading.Thread(target=read, args=(r,)) for r in range(readers)]
        if with_committer:
            threads.append(threading.Thread(target=commit))
        for t in threads:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join()
        return sum(counts) / seconds, commits[0] / seconds

    # Alternating phases, so a burst of load from elsewhere on the machine
    # falls on both kinds alike; the medians of the pairs are kept.
    alone, busy, commit_rates = [], [], []
    for _ in range(pairs):
        alone.append(phase(False)[0])
        rate, commits = phase(True)
        busy.append(rate)
        commit_rates.append(commits)
    return (statistics.median(alone), statistics.median(busy), statistics.median(commit_rates))


def worker(args):
    with tempfile.TemporaryDirectory() as d:
        out = {}
        for same in (False, True):
            alone, busy, commits = measure(os.path.join(d, f"b{int(same)}.qdb"), args.readers,
                                           args.seconds, same, args.pairs)
            out["same" if same else "own"] = [alone, busy, commits]
    print(json.dumps(out))


def run_variant(pythonpath, args):
    env = dict(os.environ)
    env["PYTHONPATH"] = pythonpath
    done = subprocess.run(
        [sys.executable, __file__, "--worker", "--readers", str(args.readers),
         "--seconds", str(args.seconds), "--pairs", str(args.pairs)],
        env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="directory of another build of the module")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--readers", type=int, default=1)
    parser.add_argument("--pairs", type=int, default=3,
                        help="alternating alone/with-committer phase pairs per run")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return
    variants = {"this build": os.environ.get("PYTHONPATH", "")}
    if args.baseline:
        variants["baseline"] = args.baseline
    samples = {name: [] for name in variants}
    for _ in range(args.rounds):
        for name, path in variants.items():
            samples[name].append(run_variant(path, args))
    print(f"{os.cpu_count()} CPUs, {args.readers} reader threads, {args.seconds} s per phase, "
          f"{args.pairs} phase pairs per run, {args.rounds} interleaved rounds (medians)")
    print(f"{'build':<11} {'readers on':<14} {'reads/s alone':>14} {'with committer':>15} "
          f"{'kept':>6} {'commits/s':>10}")
    for name in variants:
        for handle, label in (("own", "own handle"), ("same", "writer handle")):
            runs = [s[handle] for s in samples[name]]
            alone = statistics.median(r[0] for r in runs)
            busy = statistics.median(r[1] for r in runs)
            kept = statistics.median(r[1] / r[0] for r in runs)
            commits = statistics.median(r[2] for r in runs)
            print(f"{name:<11} {label:<14} {alone:14.0f} {busy:15.0f} {kept:6.0%} {commits:10.0f}")


if __name__ == "__main__":
    main()
