"""Resident bytes per stored vector that detection's key index costs under the default detection
settings, beside a plain-Python inverted index of the same keys (`make bench` runs it).

N vectors of dimension 384 (200 000 unless given) with metadata {"source", "section", an RFC 3339
"timestamp", three of 50 "tags", one of 20 "category"}. Detection keeps its keys from its first run
until it is disabled, so each figure is read in a fresh child process of its own, which touches
1 GiB first, builds all its data, reads its resident memory, builds the index and reads it again:

- quarndb: the vectors loaded with detection off, then `enable_auto_relationships({"enabled":
  True})` and one `detect_relationships_for_vector()`, which builds the keys (and stores the
  handful of relationships it proposes, left in the figure).
- the peer: a dict of lists mapping each (field, value) detection reads (the values of the category
  fields, each tag of the tag fields, "any tag" of each tag field) to its row numbers, and a sorted
  list of (time in ns, row) for the timestamps.

The children of the two sides take turns; each figure is the median of the runs with their spread.

Usage: bench/detection_keys_memory_bench.py BUILD_DIR [N]   (or N in QUARNDB_BENCH_KEYS_N)
"""

import os
import sys
from datetime import datetime, timedelta, timezone

# Before NumPy and quarndb: bench_setup sets the environment they read when they load.
from bench_setup import figure_in_fresh_process, rss_bytes, spread, touch_memory

import numpy as np
import quarndb

DIMENSION = 384
RUNS = 3
SEED = 384
GOAL = 360  # bytes per vector
# The default settings' fields; the data uses one of each kind, the index is keyed by field.
CATEGORY_FIELDS = ("category", "type", "class")
TAG_FIELDS = ("tags", "keywords", "labels")
TIMESTAMP_FIELDS = ("timestamp", "created_at", "date", "time")
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def metadata_columns(n):
    """The columns the N metadata dicts are made of, the same in every process, drawn a column at
    a time (a call per row of the generator would cost most of the run)."""
    rng = np.random.default_rng(SEED)
    sources = rng.integers(0, 1000, n)
    sections = rng.integers(0, 50, n)
    start = 1_704_067_200  # 2024-01-01
    seconds = start + rng.integers(0, 365 * 86400, n)
    # Three distinct tags of 50: the first three of a random order of the 50, row by row.
    tags = np.argsort(rng.random((n, 50), dtype=np.float32), axis=1)[:, :3]
    categories = rng.integers(0, 20, n)
    return sources, sections, seconds, tags, categories


def metadata_row(columns, i):
    """Row i's metadata dict, made from `columns`."""
    sources, sections, seconds, tags, categories = columns
    return {
        "source": f"doc{int(sources[i])}",
        "section": int(sections[i]),
        "timestamp": datetime.fromtimestamp(int(seconds[i]), timezone.utc).strftime(
            "%Y-%m-%dT%H:%M:%SZ"),
        "tags": [f"t{int(t)}" for t in tags[i]],
        "category": f"c{int(categories[i])}",
    }


def metadata_rows(n):
    """The same N metadata dicts in every process."""
    columns = metadata_columns(n)
    return [metadata_row(columns, i) for i in range(n)]


def quarndb_keys(n):
    """Resident bytes that building detection's keys adds to a database holding the N vectors."""
    metas = metadata_rows(n)
    X = np.random.default_rng(SEED + 1).standard_normal((n, DIMENSION), dtype=np.float32)
    db = quarndb.QuarnDB(DIMENSION)
    for i in range(n):
        db.add_vector(f"v{i}", X[i], metas[i])
    # The metadata and embeddings stay alive: memory they gave back could be reused by the keys
    # and hide part of them.
    before = rss_bytes()
    db.enable_auto_relationships({"enabled": True})
    db.detect_relationships_for_vector("v0")
    return rss_bytes() - before


def text_to_ns(text):
    return (datetime.fromisoformat(text) - EPOCH) // timedelta(microseconds=1) * 1000


def peer_keys(n):
    """Resident bytes of a plain-Python inverted index of the keys detection reads."""
    metas = metadata_rows(n)
    before = rss_bytes()
    rows_of = {}
    times = []
    for row, m in enumerate(metas):
        for field in CATEGORY_FIELDS:
            value = m.get(field)
            if isinstance(value, str):
                rows_of.setdefault((field, value), []).append(row)
        for field in TAG_FIELDS:
            tags = m.get(field)
            if isinstance(tags, list):
                for tag in dict.fromkeys(t for t in tags if isinstance(t, str)):
                    rows_of.setdefault((field, tag), []).append(row)
                rows_of.setdefault((field, None), []).append(row)  # "any tag"
        for field in TIMESTAMP_FIELDS:
            if isinstance(m.get(field), str):
                times.append((text_to_ns(m[field]), row))
                break
    times.sort()
    return rss_bytes() - before


SIDES = {"quarndb": quarndb_keys, "peer": peer_keys}


def in_child(side, n):
    """The figure of one side, read in a fresh interpreter running this file."""
    return figure_in_fresh_process(__file__, side, n)


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "--side":
        touch_memory()
        print(SIDES[sys.argv[3]](int(sys.argv[4])))
        return
    n = int(sys.argv[2] if len(sys.argv) > 2 else os.environ.get("QUARNDB_BENCH_KEYS_N", 200_000))
    # This process only starts the children and prints; each child touches its own memory first.
    grown = {side: [] for side in SIDES}
    for _ in range(RUNS):
        for side in SIDES:
            grown[side].append(in_child(side, n) / n)
    ours, theirs = spread(grown["quarndb"]), spread(grown["peer"])
    low, high = ours[1] / theirs[2], ours[2] / theirs[1]
    print(f"detection's keys, resident bytes per vector, N = {n:,} x {DIMENSION}, default settings")
    print(
        f"  quarndb keys {ours[0]:7.1f} B [{ours[1]:.1f} - {ours[2]:.1f}]   "
        f"dict-of-lists peer {theirs[0]:7.1f} B [{theirs[1]:.1f} - {theirs[2]:.1f}]   "
        f"ratio {ours[0] / theirs[0]:5.2f} [{low:4.2f} - {high:4.2f}]   "
        f"(goal keys <= {GOAL} B: {'met' if ours[0] <= GOAL else 'MISSED'})",
        flush=True,
    )


if __name__ == "__main__":
    main()
