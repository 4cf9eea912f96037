#!/usr/bin/env python3
"""The reader's time and peak memory on message shapes that used to grow out
of proportion: each row of bench_reader_shapes at two sizes, each size in a
child process of its own (peak resident memory is per process).

    python3 bench/bench_reader_shapes.py [path/to/bench_reader_shapes] [--timeout S]

Build the program first (benchmarks are off by default):
    cmake -S . -B build -DTARVIX_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j2 --target bench_reader_shapes

Per row it prints both sizes with the message size, the read time and the
child's peak resident memory (ru_maxrss, the program's own baseline
included), then PASS/FAIL against: time linear in size (the time ratio of
the two sizes at most 1.5 times their size ratio; a quadratic read shows
about the square of it) and peak memory below message size + 32 MB at both
sizes. Each child is bounded by --timeout seconds; a timeout fails the row.
Exit status 0 when every row passes.
"""

import argparse
import json
import os
import subprocess
import sys
import time

LIMIT_MB = 32
ROWS = ["BM_SubjectOfEncodedWords", "BM_ContinuationLines", "BM_BinHexRunLengthBomb", "BM_TinyParts",
        "BM_TextPartOfEmptyLines"]


def run_row(exe, row, timeout):
    """Runs the row's benchmark at each of its sizes, one child per size, and
    returns [(size, message_MB, seconds, peak_MB, error or None)]. The peak
    is the child's own ru_maxrss, taken with wait4."""
    listing = subprocess.run([exe, "--benchmark_list_tests", f"--benchmark_filter=^{row}/"],
                             capture_output=True, text=True, timeout=60, check=True).stdout.split()
    results = []
    for name in listing:
        arg = name.split("/")[1]
        cmd = [exe, f"--benchmark_filter=^{row}/{arg}/", "--benchmark_format=json"]
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            try:
                fd = os.open(os.devnull, os.O_WRONLY)
                os.dup2(fd, 2)
                out = os.open(f"/tmp/tarvix-shapes-{os.getpid()}.json", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                os.dup2(out, 1)
                os.execv(exe, cmd)
            finally:
                os._exit(127)
        json_path = f"/tmp/tarvix-shapes-{pid}.json"
        deadline = started + timeout
        status = None
        usage = None
        while True:
            wpid, status, usage = os.wait4(pid, os.WNOHANG)
            if wpid == pid:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                _, status, usage = os.wait4(pid, 0)
                status = None
                break
            time.sleep(0.05)
        elapsed = time.monotonic() - started
        peak_mb = usage.ru_maxrss / 1024.0 if usage else 0.0
        try:
            with open(json_path) as f:
                text = f.read()
        except OSError:
            text = ""
        finally:
            if os.path.exists(json_path):
                os.remove(json_path)
        if status is None:
            results.append((arg, 0.0, elapsed, peak_mb, f"timeout after {timeout} s"))
            continue
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            results.append((arg, 0.0, elapsed, peak_mb, f"child status {status}"))
            continue
        bench = json.loads(text)["benchmarks"][0]
        if bench.get("error_occurred"):
            results.append((arg, 0.0, elapsed, peak_mb, bench.get("error_message", "error")))
            continue
        results.append((arg, bench["message_MB"], bench["real_time"] / 1000.0, peak_mb, None))
    return results


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("exe", nargs="?", default=os.path.join(here, "..", "build", "bench", "bench_reader_shapes"))
    parser.add_argument("--timeout", type=float, default=300.0)
    parser.add_argument("--rows", default=",".join(ROWS))
    args = parser.parse_args()
    if not os.access(args.exe, os.X_OK):
        print(f"no program at {args.exe} (see the header for how to build it)", file=sys.stderr)
        return 2
    ok = True
    for row in args.rows.split(","):
        results = run_row(args.exe, row, args.timeout)
        print(row)
        failed = []
        for arg, mb, seconds, peak, error in results:
            if error:
                print(f"  size {arg:>6}: {error} (peak {peak:.1f} MB)")
                failed.append(error)
                continue
            limit = mb + LIMIT_MB
            print(f"  size {arg:>6}: message {mb:7.2f} MB  read {seconds:8.3f} s  peak {peak:7.1f} MB"
                  f"  (limit {limit:.1f} MB)")
            if peak >= limit:
                failed.append(f"peak {peak:.1f} MB at size {arg}")
        if not failed and len(results) == 2:
            (_, mb1, t1, _, _), (_, mb2, t2, _, _) = results
            size_ratio = mb2 / mb1
            time_ratio = t2 / t1 if t1 > 0 else float("inf")
            print(f"  size ratio {size_ratio:.2f}, time ratio {time_ratio:.2f}")
            if time_ratio > 1.5 * size_ratio:
                failed.append("time grows faster than the size")
        print("  " + ("PASS" if not failed else "FAIL: " + "; ".join(failed)))
        ok = ok and not failed
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
