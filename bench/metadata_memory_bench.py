"""Resident bytes per stored vector with a small metadata dict, beside the plain-Python peer that
holds the same (`make bench` runs it).

N vectors of dimension 384 (200 000 unless given) with the metadata of
detection_keys_memory_bench: {"source", "section", an RFC 3339 "timestamp", three short "tags", a
"category"}. Each figure is read in a fresh child process of its own, which touches 1 GiB first,
draws the embeddings and the metadata's columns, reads its resident memory, stores the N vectors
(each metadata dict made just before it is handed over) and reads it again:

- quarndb: `add_vector(id, row, metadata)` into one database.
- the peer: a dict id -> (row index, metadata dict) and one float32 matrix of the rows.

The children of the two sides take turns; each figure is the median of the runs with their spread.

Usage: bench/metadata_memory_bench.py BUILD_DIR [N]   (or N in QUARNDB_BENCH_METADATA_N)
"""

import gc
import os
import sys

# Before NumPy and quarndb: bench_setup sets the environment they read when they load.
from bench_setup import figure_in_fresh_process, rss_bytes, spread, touch_memory
from detection_keys_memory_bench import metadata_columns, metadata_row

import numpy as np
import quarndb

DIMENSION = 384
RUNS = 3
SEED = 385
GOAL = 1900  # bytes per vector
GOAL_RATIO = 0.78  # of the peer's


def rows(n):
    return np.random.default_rng(SEED).standard_normal((n, DIMENSION), dtype=np.float32)


def quarndb_side(n):
    X, columns = rows(n), metadata_columns(n)
    gc.collect()
    before = rss_bytes()
    db = quarndb.QuarnDB(DIMENSION)
    add = db.add_vector
    for i in range(n):
        add(f"v{i}", X[i], metadata_row(columns, i))
    gc.collect()
    return rss_bytes() - before


def peer_side(n):
    X, columns = rows(n), metadata_columns(n)
    gc.collect()
    before = rss_bytes()
    matrix = np.empty((n, DIMENSION), dtype=np.float32)
    records = {}
    for i in range(n):
        matrix[i] = X[i]
        records[f"v{i}"] = (i, metadata_row(columns, i))
    gc.collect()
    return rss_bytes() - before


SIDES = {"quarndb": quarndb_side, "peer": peer_side}


def in_child(side, n):
    """The figure of one side, read in a fresh interpreter running this file."""
    return figure_in_fresh_process(__file__, side, n)


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "--side":
        touch_memory()
        print(SIDES[sys.argv[3]](int(sys.argv[4])))
        return
    n = int(sys.argv[2] if len(sys.argv) > 2 else
            os.environ.get("QUARNDB_BENCH_METADATA_N", 200_000))
    grown = {side: [] for side in SIDES}
    for _ in range(RUNS):
        for side in SIDES:
            grown[side].append(in_child(side, n) / n)
    ours, theirs = spread(grown["quarndb"]), spread(grown["peer"])
    ratio = ours[0] / theirs[0]
    low, high = ours[1] / theirs[2], ours[2] / theirs[1]
    met = ours[0] <= GOAL and ratio <= GOAL_RATIO
    print(f"vectors with 5-key metadata, resident bytes per vector, N = {n:,} x {DIMENSION}")
    print(
        f"  quarndb {ours[0]:7.1f} B [{ours[1]:.1f} - {ours[2]:.1f}]   "
        f"dict + float32 matrix peer {theirs[0]:7.1f} B [{theirs[1]:.1f} - {theirs[2]:.1f}]   "
        f"ratio {ratio:5.2f} [{low:4.2f} - {high:4.2f}]   "
        f"(goal <= {GOAL} B and <= {GOAL_RATIO} x the peer: {'met' if met else 'MISSED'})",
        flush=True,
    )


if __name__ == "__main__":
    main()
