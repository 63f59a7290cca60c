"""Detection on every add against one batch detection over the same vectors, from Python, in
this one process on the same seeded data (`make bench` runs it).

For N = 2 000, 4 000 and 8 000 vectors of dimension 384: adding them one by one with detection
on, beside adding them without detection and running one batch detection (the adds without
detection are printed too, so that detection's own share of the adds shows). Three times: with
metadata {"category", two "tags", an RFC 3339 "timestamp"} and default settings (the scenario the
goal is set for); with three of 50 "tags" and no category, only the metadata analyzer (every tag
match may be proposed, so an add ranks them instead of reading them all); and with a 2 000-element
list in every vector's metadata and only the similarity analyzer enabled (no add may derive values
from it). Each figure is the median of three runs, printed with their spread (min-max).

Usage: bench/detection_bench.py BUILD_DIR
"""

import time

# Before NumPy and quarndb: bench_setup sets the environment they read when they load.
from bench_setup import spread, touch_memory

import numpy as np
import quarndb

DIMENSION = 384
RUNS = 3


def small_metadata(i, rng):
    day = 1 + int(rng.integers(0, 28))
    return {
        "category": f"c{int(rng.integers(0, 10))}",
        "tags": [f"t{int(rng.integers(0, 20))}", f"t{int(rng.integers(0, 20))}"],
        "timestamp": f"2024-03-{day:02d}T{int(rng.integers(0, 24)):02d}:00:00Z",
    }


def tags_only_metadata(i, rng):
    return {"tags": [f"t{int(rng.integers(0, 50))}" for _ in range(3)]}


def big_list_metadata(i, rng):
    return {"items": list(range(2000))}


def dataset(n, metadata_of):
    rng = np.random.default_rng(n)
    X = rng.standard_normal((n, DIMENSION), dtype=np.float32)
    return [(f"v{i}", X[i], metadata_of(i, rng)) for i in range(n)]


def adds_with_detection(data, config):
    db = quarndb.QuarnDB(DIMENSION)
    db.enable_auto_relationships(config)
    start = time.perf_counter()
    for vector_id, embedding, metadata in data:
        db.add_vector(vector_id, embedding, metadata)
    return time.perf_counter() - start


def batch_detection(data, config):
    """The time of adding without detection, and of one batch detection after."""
    db = quarndb.QuarnDB(DIMENSION)
    start = time.perf_counter()
    for vector_id, embedding, metadata in data:
        db.add_vector(vector_id, embedding, metadata)
    added = time.perf_counter() - start
    db.enable_auto_relationships(config)
    start = time.perf_counter()
    db.batch_detect_relationships()
    return added, time.perf_counter() - start


def scenario(title, metadata_of, config, goal=None):
    print(title)
    per_add = {}
    for n in (2000, 4000, 8000):
        data = dataset(n, metadata_of)
        adds, plain_adds, batches = [], [], []
        for _ in range(RUNS):
            adds.append(adds_with_detection(data, config))
            plain, batch = batch_detection(data, config)
            plain_adds.append(plain)
            batches.append(batch)
        a, p, b = spread(adds), spread(plain_adds), spread(batches)
        ratio = a[0] / b[0]
        per_add[n] = a[0] / n
        verdict = "" if goal is None else (
            f" (goal <= {goal:.2f}: {'met' if ratio <= goal else 'MISSED'})")
        print(
            f"  N={n:5d}  adds with detection {a[0]:7.3f} s [{a[1]:.3f} - {a[2]:.3f}]   "
            f"one batch {b[0]:7.3f} s [{b[1]:.3f} - {b[2]:.3f}]   ratio {ratio:5.2f}{verdict}"
        )
        print(
            f"           adds without detection {p[0]:7.3f} s [{p[1]:.3f} - {p[2]:.3f}]   "
            f"detection's share of the adds / one batch {(a[0] - p[0]) / b[0]:5.2f}"
        )
    growth = per_add[8000] / per_add[4000]
    print(
        f"  time per add at 8 000 / at 4 000: {growth:.2f} "
        f"(goal <= 2.20: {'met' if growth <= 2.2 else 'MISSED'})"
    )


def main():
    touch_memory()
    scenario(
        "category, two tags and a timestamp; default detection settings",
        small_metadata,
        {"enabled": True},
        goal=0.7,
    )
    scenario(
        "three of 50 tags, no category; only the metadata analyzer",
        tags_only_metadata,
        {"enabled": True, "algorithms": ["metadata"]},
    )
    scenario(
        "a 2 000-element list in every vector's metadata; only the similarity analyzer",
        big_list_metadata,
        {"enabled": True, "algorithms": ["similarity"]},
    )


if __name__ == "__main__":
    main()
