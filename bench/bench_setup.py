"""What every Python benchmark in bench/ does before and while it measures: the environment NumPy
and the database read when they load, the build directory taken from the command line, the first
touch of fresh memory, the process's resident memory, and the timing of two sides taking turns,
printed as medians with spreads.

A benchmark imports this module before NumPy and quarndb (the environment is read when they load):

    import bench_setup  # first: sets the environment NumPy and quarndb read
    import numpy as np
    import quarndb
"""

import gc
import os
import statistics
import subprocess
import sys
import time

# OpenBLAS reads its thread count when NumPy loads it: the peers run on one thread as the database
# searches on one, with no idle threads spinning beside the work.
os.environ["OPENBLAS_NUM_THREADS"] = "1"
# Info-level log lines on every add would measure the terminal, not the database.
os.environ.setdefault("RUST_LOG", "quarndb=warn")

import numpy as np  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
sys.path.insert(0, BUILD)

REPEATS = 7


def touch_memory():
    """Touch and free about 1 GiB: the first touch of fresh memory on these virtual machines costs
    many times the work measured, and would land on whichever side happens to run first."""
    block = np.ones(1 << 28, dtype=np.float32)
    del block
    gc.collect()


def rss_bytes():
    """The resident memory of this process, in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def spread(times):
    """Median and spread (min, max) of a list of timings."""
    return statistics.median(times), min(times), max(times)


def times_itself(fn):
    """Marks a function for timed_together() that returns the seconds of its measured part, so
    that its set-up and clean-up stay out of the figure."""
    fn.times_itself = True
    return fn


def timed_together(fns, repeats=REPEATS, inner=1, calls=1):
    """Median and spread (min, max), per call in seconds, of `repeats` timings of each function,
    the functions taking turns so that a busy spell of the machine falls on all of them alike. Each
    timing runs its function `inner` times; one run of a function makes `calls` calls of what is
    measured."""
    for fn in fns:
        fn()  # warm caches and lazy set-up
    times = [[] for _ in fns]
    for _ in range(repeats):
        for fn, ts in zip(fns, times):
            if getattr(fn, "times_itself", False):
                elapsed = sum(fn() for _ in range(inner))
            else:
                start = time.perf_counter()
                for _ in range(inner):
                    fn()
                elapsed = time.perf_counter() - start
            ts.append(elapsed / (inner * calls))
    return [spread(ts) for ts in times]


def fmt(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.1f} ns"


def report(what, subject, peer_name, peer, goal=None):
    """One line: both sides' medians with their spreads, the ratio of the medians with the widest
    ratio the spreads allow, and the goal for the ratio if there is one."""
    ratio = subject[0] / peer[0]
    low, high = subject[1] / peer[2], subject[2] / peer[1]
    verdict = ""
    if goal is not None:
        verdict = f"  (goal <= {goal:.2f}: {'met' if ratio <= goal else 'MISSED'})"
    print(
        f"{what:<44} {fmt(subject[0])} [{fmt(subject[1])} - {fmt(subject[2])}]   "
        f"{peer_name:<24} {fmt(peer[0])} [{fmt(peer[1])} - {fmt(peer[2])}]   "
        f"ratio {ratio:5.2f} [{low:4.2f} - {high:4.2f}]{verdict}",
        flush=True,
    )


def figure_in_fresh_process(script, *args):
    """Runs the benchmark file `script` again in a fresh interpreter, as `script BUILD --side
    ARGS...`, and returns the integer it prints last: a resident-memory figure read in a process
    where nothing else has touched memory."""
    out = subprocess.run(
        [sys.executable, os.path.abspath(script), BUILD, "--side", *map(str, args)],
        check=True, stdout=subprocess.PIPE, text=True,
    ).stdout
    return int(out.split()[-1])
