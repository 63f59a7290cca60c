"""Resident bytes per stored relationship, beside a networkx DiGraph edge holding the same facts
(`make bench` runs it).

M relationships (200 000 unless given) between random pairs of as many vectors of dimension 8
(each identifier in two relationships on average, so that its node counts too), each figure read
in a fresh child process of its own, which touches 1 GiB first, builds everything the
relationships need (vectors, identifiers, pairs), reads its resident memory, stores the
relationships and reads it again; the nodes the relationships create count with them:

- quarndb: `add_relationship(s, t, type, 0.5)`, with a 2-key metadata dict {"origin", "rank"} or
  without metadata.
- networkx: `add_edge(s, t, relationship_type=type, strength=0.5, metadata=dict)` (an empty dict
  when quarndb stores none), and the same edge also holding an `id` (a random UUID's text) and two
  times (one clock reading, as a relationship has).

The children of the sides take turns; each figure is the median of the runs with their spread.

Usage: bench/relationship_memory_bench.py BUILD_DIR [M]   (or M in QUARNDB_BENCH_RELATIONSHIPS_M)
"""

import os
import sys
import time
import uuid

# Before NumPy and quarndb: bench_setup sets the environment they read when they load.
from bench_setup import figure_in_fresh_process, rss_bytes, spread, touch_memory

import networkx as nx
import numpy as np
import quarndb

DIMENSION = 8
RUNS = 3
SEED = 11
TYPES = ["semantic", "hierarchical", "temporal", "causal", "associative"]
GOALS = {True: 360, False: 250}  # bytes per relationship, with and without metadata


def pairs_of(m):
    """The same M distinct ordered pairs of distinct vectors among M in every process."""
    vectors = m
    rng = np.random.default_rng(SEED)
    seen = {}
    while len(seen) < m:
        sources = rng.integers(0, vectors, m)
        targets = (sources + 1 + rng.integers(0, vectors - 1, m)) % vectors
        seen.update(dict.fromkeys(zip(sources.tolist(), targets.tolist())))
    ids = [f"v{i}" for i in range(vectors)]
    return ids, [(ids[s], ids[t], TYPES[k % 5]) for k, (s, t) in zip(range(m), seen)]


def metadata(k):
    return {"origin": "bench", "rank": k}


def quarndb_side(m, with_metadata):
    ids, pairs = pairs_of(m)
    X = np.random.default_rng(SEED + 1).standard_normal((len(ids), DIMENSION), dtype=np.float32)
    db = quarndb.QuarnDB(DIMENSION)
    for i, row in zip(ids, X):
        db.add_vector(i, row)
    add = db.add_relationship
    before = rss_bytes()
    if with_metadata:
        for k, (s, t, kind) in enumerate(pairs):
            add(s, t, kind, 0.5, metadata(k))
    else:
        for s, t, kind in pairs:
            add(s, t, kind, 0.5)
    return rss_bytes() - before


def networkx_side(m, with_metadata, with_record_fields):
    ids, pairs = pairs_of(m)
    graph = nx.DiGraph()
    add = graph.add_edge
    before = rss_bytes()
    for k, (s, t, kind) in enumerate(pairs):
        meta = metadata(k) if with_metadata else {}
        if with_record_fields:
            at = time.time_ns()
            add(s, t, id=str(uuid.uuid4()), relationship_type=kind, strength=0.5, metadata=meta,
                created_at=at, updated_at=at)
        else:
            add(s, t, relationship_type=kind, strength=0.5, metadata=meta)
    return rss_bytes() - before


SIDES = {
    "quarndb": lambda m, meta: quarndb_side(m, meta),
    "networkx": lambda m, meta: networkx_side(m, meta, False),
    "networkx+id+times": lambda m, meta: networkx_side(m, meta, True),
}


def in_child(side, m, with_metadata):
    """The figure of one side, read in a fresh interpreter running this file."""
    return figure_in_fresh_process(__file__, side, m, int(with_metadata))


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "--side":
        touch_memory()
        print(SIDES[sys.argv[3]](int(sys.argv[4]), sys.argv[5] == "1"))
        return
    m = int(sys.argv[2] if len(sys.argv) > 2 else
            os.environ.get("QUARNDB_BENCH_RELATIONSHIPS_M", 200_000))
    print(f"relationships, resident bytes per relationship, M = {m:,} between as many vectors")
    for with_metadata in (True, False):
        grown = {side: [] for side in SIDES}
        for _ in range(RUNS):
            for side in SIDES:
                grown[side].append(in_child(side, m, with_metadata) / m)
        ours = spread(grown["quarndb"])
        what = "2-key metadata" if with_metadata else "no metadata"
        goal = GOALS[with_metadata]
        for peer in ("networkx", "networkx+id+times"):
            theirs = spread(grown[peer])
            low, high = ours[1] / theirs[2], ours[2] / theirs[1]
            print(
                f"  {what:<15} quarndb {ours[0]:6.1f} B [{ours[1]:.1f} - {ours[2]:.1f}]   "
                f"{peer:<18} {theirs[0]:6.1f} B [{theirs[1]:.1f} - {theirs[2]:.1f}]   "
                f"ratio {ours[0] / theirs[0]:5.2f} [{low:4.2f} - {high:4.2f}]   "
                f"(goal quarndb <= {goal} B: {'met' if ours[0] <= goal else 'MISSED'})",
                flush=True,
            )


if __name__ == "__main__":
    main()
