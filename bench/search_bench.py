"""Search, insert and memory of quarndb from Python, each beside the peer a user would compare it
with, measured in this one process on the same seeded data (`make bench` runs it).

Peers: NumPy with OpenBLAS on one thread (`X @ q`, `argpartition`, a sort of the best), the same
search rule with its relationship expansion written over NumPy and a networkx graph, a fused
dot-and-norm loop over one contiguous array built with -O3 -march=native (the machine's floor,
bench/scan_floor.cpp), and a dict of normalised NumPy copies. Every figure is the median of
several repetitions, printed with the spread (min-max) of those repetitions.

Usage: bench/search_bench.py BUILD_DIR   (BUILD_DIR holds quarndb and libquarndb_scan_floor.so)
"""

import ctypes
import gc
import os
import time

# Before NumPy and quarndb: bench_setup sets the environment they read when they load.
from bench_setup import BUILD, report, rss_bytes, spread, timed_together, touch_memory

import networkx as nx
import numpy as np
import quarndb

TOP_K = 10


def load_floor():
    library = ctypes.CDLL(os.path.join(BUILD, "libquarndb_scan_floor.so"))
    floor = library.quarndb_scan_floor
    floor.restype = None
    pointer = ctypes.POINTER(ctypes.c_float)
    floor.argtypes = [pointer, ctypes.c_size_t, ctypes.c_size_t, pointer, pointer]
    return floor


def seeded_rows(count, dimension, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((count, dimension), dtype=np.float32)


def fill(db, X):
    for i in range(X.shape[0]):
        db.add_vector(f"v{i}", X[i])


def numpy_top_k(X, q):
    scores = X @ q
    best = np.argpartition(-scores, TOP_K)[:TOP_K]
    return best[np.argsort(-scores[best], kind="stable")]


def search_figures(floor, count, dimension, seed, goals=(0.9, 1.3)):
    X = seeded_rows(count, dimension, seed)
    db = quarndb.QuarnDB(dimension)
    fill(db, X)
    # The peers read the unit-length copies the database holds, as a user scoring cosines would,
    # each its own copy: the three take turns, and with one matrix shared by both peers that
    # matrix would be read twice as often as the database's rows and so stay in the processor's
    # caches longer, a head start for the peers that grows with the machine's cache.
    U = X / np.linalg.norm(X, axis=1, keepdims=True)
    F = U.copy()
    q = np.random.default_rng(seed + 1).standard_normal(dimension, dtype=np.float32)
    params = quarndb.SearchParams(top_k=TOP_K, include_relationships=False)
    scores = np.empty(count, dtype=np.float32)
    pointer = ctypes.POINTER(ctypes.c_float)
    f_ptr, q_ptr, s_ptr = (a.ctypes.data_as(pointer) for a in (F, q, scores))

    search, blas, fused = timed_together(
        [
            lambda: db.search(q, params),
            lambda: numpy_top_k(U, q),
            lambda: floor(f_ptr, count, dimension, q_ptr, s_ptr),
        ],
        repeats=15,
    )
    label = f"search {count} x {dimension}, top_k {TOP_K}"
    report(label, search, "NumPy/OpenBLAS 1 thr", blas, goals[0])
    report(label, search, "fused loop (floor)", fused, goals[1])
    return db, X


class NumpyNetworkxSearch:
    """The database's search rule written as a user would over NumPy and networkx: cosines of
    every row, the best 2 x top_k reaching the threshold, a depth-first walk of max_hops from each
    of the first top_k, combined scores, one hit per vector (its best), the best top_k."""

    def __init__(self, U, ids, graph, threshold=0.0, weight=0.3, max_hops=2):
        self.U, self.ids, self.graph = U, ids, graph
        self.row_of = {vid: i for i, vid in enumerate(ids)}
        self.threshold, self.weight, self.max_hops = threshold, weight, max_hops

    def __call__(self, q):
        scores = self.U @ (q / np.linalg.norm(q))
        limit = 2 * TOP_K
        best = np.argpartition(-scores, limit)[:limit]
        best = best[np.argsort(-scores[best], kind="stable")]
        w = self.weight
        hits = [(self.ids[i], float(scores[i]) * (1 - w)) for i in best
                if scores[i] >= self.threshold]
        visited = set()
        for source, _ in hits[:TOP_K]:
            visited.add(source)
            depth = {source: 0}
            for u, v in nx.dfs_edges(self.graph, source, depth_limit=self.max_hops):
                hop = depth[u] + 1
                depth[v] = hop
                if v in visited:
                    continue
                visited.add(v)
                strength = self.graph[u][v]["strength"] if hop == 1 else 0.5
                r = (1 - hop / self.max_hops) * strength
                hits.append((v, r * w + float(scores[self.row_of[v]]) * (1 - w)))
        merged = {}
        for vid, combined in hits:
            if vid not in merged or combined > merged[vid]:
                merged[vid] = combined
        return sorted(merged.items(), key=lambda item: -item[1])[:TOP_K]


def small_store_figures(count=1_000, dimension=384, per_vector=5):
    """A small store, where the fixed costs of a call count: the direct search beside NumPy, and
    the search with default parameters (expansion along `per_vector` relationships of every
    vector) beside the same rule over NumPy and networkx."""
    X = seeded_rows(count, dimension, 17)
    db = quarndb.QuarnDB(dimension)
    fill(db, X)
    U = X / np.linalg.norm(X, axis=1, keepdims=True)
    ids = [f"v{i}" for i in range(count)]
    graph = nx.DiGraph()
    graph.add_nodes_from(ids)
    rng = np.random.default_rng(19)
    for source in range(count):
        for target in rng.choice(count - 1, per_vector, replace=False):
            target = target + 1 if target >= source else target
            strength = float(rng.uniform(0.1, 1.0))
            db.add_relationship(ids[source], ids[target], "semantic", strength)
            graph.add_edge(ids[source], ids[target], strength=strength)
    peer = NumpyNetworkxSearch(U, ids, graph)
    queries = list(seeded_rows(16, dimension, 23))
    direct = quarndb.SearchParams(top_k=TOP_K, include_relationships=False)
    default = quarndb.SearchParams()
    # The rule and the database agree on the hits before either is timed.
    for q in queries[:4]:
        ours = [(h.vector_id, h.combined_score) for h in db.search(q, default)]
        theirs = peer(q)
        assert [v for v, _ in ours] == [v for v, _ in theirs], (ours, theirs)

    def each(fn):
        return lambda: [fn(q) for q in queries]

    search, blas = timed_together(
        [each(lambda q: db.search(q, direct)), each(lambda q: numpy_top_k(U, q))], repeats=15,
        inner=20, calls=len(queries))
    report(f"search {count} x {dimension}, direct", search, "NumPy/OpenBLAS 1 thr", blas, 0.8)
    search, rule = timed_together(
        [each(lambda q: db.search(q, default)), each(peer)], repeats=15, inner=5,
        calls=len(queries))
    report(f"search {count}, default params, {per_vector} rel./vector", search,
           "NumPy + networkx rule", rule, 0.5)


def expansion_figures(db, count):
    rng = np.random.default_rng(5)
    for source in rng.choice(count, 20_000, replace=False):
        for target in rng.choice(count, 5, replace=False):
            if target != source:
                db.add_relationship(f"v{source}", f"v{target}", "semantic", 0.5)
    q = rng.standard_normal(db.dimension(), dtype=np.float32)
    direct = quarndb.SearchParams(top_k=TOP_K, include_relationships=False)
    expanded = quarndb.SearchParams(top_k=TOP_K, include_relationships=True)
    with_expansion, without = timed_together(
        [lambda: db.search(q, expanded), lambda: db.search(q, direct)], repeats=15
    )
    report("search with expansion (5 rel. on 20 000)", with_expansion, "direct search", without, 1.15)


def insert_figures(count, dimension):
    X = seeded_rows(count, dimension, 9)
    ids = [f"v{i}" for i in range(count)]
    rows = list(X)

    def add_all():
        db = quarndb.QuarnDB(dimension)
        start = time.perf_counter()
        for i, row in zip(ids, rows):
            db.add_vector(i, row)
        return (time.perf_counter() - start) / count, db

    def dict_all():
        d = {}
        norm = np.linalg.norm
        start = time.perf_counter()
        for i, row in zip(ids, rows):
            d[i] = row / norm(row)
        return (time.perf_counter() - start) / count, d

    adds, dicts = [], []
    for _ in range(5):
        t, db = add_all()
        adds.append(t)
        t, d = dict_all()
        dicts.append(t)
    report(f"add_vector ({dimension} floats)", spread(adds), "dict of normalised", spread(dicts), 0.4)

    probe = ids[:: max(1, count // 1000)]

    def get_all():
        for i in probe:
            db.get_vector(i)

    def copy_all():
        for i in probe:
            d[i].copy()

    g, c = timed_together([get_all, copy_all], calls=len(probe))
    report(f"get_vector ({dimension} floats)", g, "dict[id].copy()", c)


def memory_figure(count, dimension):
    X = seeded_rows(count, dimension, 13)
    gc.collect()
    before = rss_bytes()
    db = quarndb.QuarnDB(dimension)
    fill(db, X)
    gc.collect()
    per_vector = (rss_bytes() - before) / count
    goal = 1.1 * 4 * dimension + 150
    print(
        f"{'resident memory per vector, %d x %d' % (count, dimension):<44} {per_vector:7.0f} B   "
        f"{'4d (the embedding)':<22} {4 * dimension:7d} B   goal <= {goal:.0f} B: "
        f"{'met' if per_vector <= goal else 'MISSED'}"
    )
    return db


def main():
    touch_memory()
    small_store_figures()
    gc.collect()
    memory_figure(100_000, 384)
    gc.collect()
    floor = load_floor()
    db, _ = search_figures(floor, 100_000, 384, 1)
    expansion_figures(db, 100_000)
    del db
    gc.collect()
    for count, dimension in ((1_000_000, 128), (10_000, 1536)):
        search_figures(floor, count, dimension, 2)
        gc.collect()
    search_figures(floor, 100_000, 1536, 3, goals=(None, 1.1))
    gc.collect()
    insert_figures(100_000, 384)


if __name__ == "__main__":
    main()
