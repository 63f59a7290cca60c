"""Batch detection that stores what it finds and returns it, beside a Python program doing the same
job: the NumPy/dict peer of detection_algorithms_bench.py applies the same rules and cut, then
stores each proposal whose ordered pair is not yet related into a networkx DiGraph (a random
version-4 identifier and a clock reading per stored relationship, as the database keeps) and
builds the same result dicts. In this one process on the same seeded data (`make bench` runs it).

Three data sets, each at N = 2 000 and 8 000 vectors: metadata with 10 categories and two of 20
tags (categories grow with N), metadata with categories of 400 members, three of 50 tags and a
parent for one vector in ten (categories keep their size), both with only the metadata analyzer;
and RFC 3339 times over a year with only the temporal analyzer. The database side is
`batch_detect_relationships()` on a fresh database holding the vectors; the peer side starts from
the same store order with an empty graph. Each line says whether both result lists are identical,
dict for dict, in order. Figures are medians of the runs, the two sides taking turns, with their
spread; the machine is shared, so single figures are noisy. Each side's time ends with a
collection of Python's young generation: the database builds its result with the cyclic collector
paused, which leaves the collector's pass over the new dicts to whoever allocates next, and a side
must pay for its own.

The peer's proposing runs NumPy calls per vector, which makes it slow; the peer's storing and
returning alone (networkx and the dicts, given the proposals) is printed beside the database's
whole run, as the bar a C++ engine should get near: storing what it finds at the cost of a graph
insert.

Each side's time divided by the relationships it created is its cost per created relationship;
its growth from 2 000 to 8 000 says whether storing and returning follow what is found.

Usage: bench/detection_store_bench.py BUILD_DIR
"""

import gc
import os
import time
import uuid

# Before NumPy and quarndb: bench_setup sets the environment they read when they load.
from bench_setup import fmt, spread, touch_memory

import networkx as nx
import numpy as np
import quarndb

from detection_algorithms_bench import (loaded, metadata_data, peer_metadata, peer_temporal,
                                        temporal_data)

RUNS = 7
RATIO_GOAL = 0.6  # metadata at 8 000, database / peer
GROWTH_GOAL = 1.2  # cost per created relationship, 8 000 / 2 000


def growing_categories(n, rng):
    return [{"category": f"c{int(rng.integers(0, 10))}",
             "tags": [f"t{int(rng.integers(0, 20))}", f"t{int(rng.integers(0, 20))}"]}
            for _ in range(n)]


def categories_of_400(n, rng):
    return metadata_data(n, rng, categories=n // 400)


def peer_store(found):
    """Stores the proposals whose ordered pair is not related yet into a new graph and returns the
    result dicts of those stored, in order."""
    graph = nx.DiGraph()
    created = []
    # Identifiers from the operating system's random source, fetched in one block as the database
    # fetches them.
    block = os.urandom(16 * len(found))
    for k, (s, t, kind, strength, confidence, algorithm, score) in enumerate(found):
        if graph.has_edge(s, t):
            continue
        strength, confidence, score = float(strength), float(confidence), float(score)
        graph.add_edge(s, t, id=uuid.UUID(bytes=block[16 * k:16 * k + 16], version=4),
                       relationship_type=kind, strength=strength, metadata={},
                       created_at=time.time_ns())
        created.append({"source_id": s, "target_id": t, "relationship_type": kind,
                        "strength": strength, "confidence": confidence, "algorithm": algorithm,
                        "score": score, "metadata": {}})
    return created


def measure(title, make_metadata, peer, algorithm, goal=None):
    print(title, flush=True)
    per_created = {}
    for n in (2000, 8000):
        metas = make_metadata(n, np.random.default_rng(n))
        ours, theirs, storing, ours_created, theirs_created = [], [], [], [], []
        identical = True
        for _ in range(RUNS):
            db = loaded(n, metas, 16, n)
            db.enable_auto_relationships({"enabled": True, "algorithms": [algorithm]})
            ids = db.list_vectors()
            store_metas = [metas[int(v[1:])] for v in ids]
            start = time.perf_counter()
            found = db.batch_detect_relationships()
            gc.collect(0)
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            proposed = peer(ids, store_metas)
            stored = time.perf_counter()
            expected = peer_store(proposed)
            gc.collect(0)
            theirs.append(time.perf_counter() - start)
            storing.append(time.perf_counter() - stored)
            ours_created.append(len(found))
            theirs_created.append(len(expected))
            identical = identical and found == expected
            del db, found, expected
        o, t, st = spread(ours), spread(theirs), spread(storing)
        ratio = o[0] / t[0]
        verdict = "" if goal is None or n != 8000 else (
            f" (goal <= {goal:.2f}: {'met' if ratio <= goal else 'MISSED'})")
        print(f"  N={n:5d}  quarndb {o[0]:7.3f} s [{o[1]:.3f} - {o[2]:.3f}]   "
              f"peer {t[0]:7.3f} s [{t[1]:.3f} - {t[2]:.3f}]   ratio {ratio:5.2f}{verdict}   "
              f"lists identical: {'yes' if identical else 'NO'}  ({ours_created[-1]} created)",
              flush=True)
        print(f"           the peer's storing and returning alone {st[0]:7.3f} s "
              f"[{st[1]:.3f} - {st[2]:.3f}]   quarndb's whole run / it {o[0] / st[0]:5.2f}",
              flush=True)
        mine = spread([s / c for s, c in zip(ours, ours_created)])
        peers = spread([s / c for s, c in zip(theirs, theirs_created)])
        per_created[n] = (mine[0], peers[0])
        print(f"           per created relationship  quarndb {fmt(mine[0])} "
              f"[{fmt(mine[1])} - {fmt(mine[2])}]   peer {fmt(peers[0])} "
              f"[{fmt(peers[1])} - {fmt(peers[2])}]", flush=True)
    growth = per_created[8000][0] / per_created[2000][0]
    peer_growth = per_created[8000][1] / per_created[2000][1]
    print(f"  per created relationship 8 000 / 2 000: quarndb {growth:5.2f} "
          f"(goal <= {GROWTH_GOAL:.2f}: {'met' if growth <= GROWTH_GOAL else 'MISSED'})   "
          f"peer {peer_growth:5.2f}", flush=True)


def main():
    touch_memory()
    print("batch detection, storing and returning what it finds, beside a NumPy/dict peer that "
          "stores into networkx")
    measure("metadata: 10 categories, two of 20 tags", growing_categories, peer_metadata,
            "metadata", RATIO_GOAL)
    measure("metadata: categories of 400, three of 50 tags, a parent in ten", categories_of_400,
            peer_metadata, "metadata", RATIO_GOAL)
    measure("temporal: times over a year, a one-day window", temporal_data, peer_temporal,
            "temporal")


if __name__ == "__main__":
    main()
