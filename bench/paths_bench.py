"""The paths around the scan from Python (reads, metadata updates, listing, relationships, the
connected-vector walk, export and import), each beside what a user would write instead with a dict,
networkx or NumPy, measured in this one process on the same seeded data (`make bench` runs it).

20 000 vectors of dimension 384, each with a small metadata dict. Every figure is the median of
several repetitions, the two sides taking turns, printed with the spread (min-max) of those
repetitions.

Usage: bench/paths_bench.py BUILD_DIR
"""

import time

# Before NumPy and quarndb: bench_setup sets the environment they read when they load.
from bench_setup import report, timed_together, times_itself, touch_memory

import networkx as nx
import numpy as np
import quarndb

COUNT = 20_000
DIMENSION = 384
TYPES = ["semantic", "hierarchical", "temporal", "causal", "associative"]


def dataset():
    rng = np.random.default_rng(23)
    X = rng.standard_normal((COUNT, DIMENSION), dtype=np.float32)
    X /= np.linalg.norm(X, axis=1, keepdims=True)
    ids = [f"v{i}" for i in range(COUNT)]
    metadata = [{"category": f"c{i % 10}", "rank": i, "score": i / COUNT} for i in range(COUNT)]
    return ids, X, metadata


def reads(db, records, ids):
    def get_all():
        get = db.get_vector
        for i in ids:
            get(i)

    def copy_all():
        for i in ids:
            r = records[i]
            {"id": r["id"], "embedding": r["embedding"].copy(), "metadata": dict(r["metadata"]),
             "created_at": r["created_at"], "updated_at": r["updated_at"]}

    g, c = timed_together([get_all, copy_all], calls=len(ids))
    report("get_vector", g, "dict record copied", c, 1.1)


def updates(db, records, ids):
    fresh = [{"category": "updated", "rank": n, "score": n / COUNT} for n in range(len(ids))]

    def update_all():
        update = db.update_vector_metadata
        for i, m in zip(ids, fresh):
            update(i, m)

    def assign_all():
        for i, m in zip(ids, fresh):
            records[i]["metadata"] = m

    # A store keeps what it was handed apart from the caller's dict, as a copy would, and frees
    # the copy it replaces. The copies go to a key of their own in the same records: replacing one
    # another's values, each side would free the other's.
    def assign_copies():
        for i, m in zip(ids, fresh):
            records[i]["metadata_copy"] = dict(m)

    u, a, c = timed_together([update_all, assign_all, assign_copies], calls=len(ids))
    report("update_vector_metadata", u, "dict assignment", a, 4.0)
    report("update_vector_metadata", u, "dict copy assigned", c, 2.5)


def listing(db, records):
    # Per vector listed.
    l, p = timed_together([db.list_vectors, lambda: list(records)], calls=COUNT)
    report("list_vectors", l, "list(d)", p, 1.5)


def relationship_pairs(ids):
    rng = np.random.default_rng(7)
    sources = rng.integers(0, COUNT, COUNT)
    targets = (sources + 1 + rng.integers(0, COUNT - 1, COUNT)) % COUNT
    unique = dict.fromkeys(zip(sources.tolist(), targets.tolist()))
    return [(ids[s], ids[t], TYPES[k % 5]) for k, (s, t) in enumerate(unique)]


def relationships(db, pairs):
    graph = nx.DiGraph()
    # A 2-key metadata dict per pair; networkx keeps a copy, as the database does.
    metadata = [{"origin": "bench", "rank": k} for k in range(len(pairs))]

    def db_add():
        add = db.add_relationship
        for s, t, kind in pairs:
            add(s, t, kind, 0.5)

    def db_add_metadata():
        add = db.add_relationship
        for (s, t, kind), m in zip(pairs, metadata):
            add(s, t, kind, 0.5, m)

    def db_remove():
        remove = db.remove_relationship
        for s, t, _ in pairs:
            remove(s, t)

    def nx_add():
        add = graph.add_edge
        for s, t, kind in pairs:
            add(s, t, relationship_type=kind, strength=0.5)

    def nx_add_metadata():
        add = graph.add_edge
        for (s, t, kind), m in zip(pairs, metadata):
            add(s, t, relationship_type=kind, strength=0.5, metadata=dict(m))

    def nx_remove():
        remove = graph.remove_edge
        for s, t, _ in pairs:
            remove(s, t)

    # Each add runs on an empty graph: the removal of the round before emptied it.
    adds_db, adds_nx, removes_db, removes_nx = timed_together(
        [db_add, nx_add, db_remove, nx_remove], calls=len(pairs))
    report("add_relationship", adds_db, "networkx add_edge", adds_nx, 1.0)
    report("remove_relationship", removes_db, "networkx remove_edge", removes_nx, 1.0)
    adds_db, adds_nx, _, _ = timed_together(
        [db_add_metadata, nx_add_metadata, db_remove, nx_remove], calls=len(pairs))
    report("add_relationship, 2-key metadata", adds_db, "networkx add_edge, dict", adds_nx, 1.2)


def plain_walk(graph, records, start, max_hops):
    """get_connected_vectors' rule over networkx: depth first along outgoing edges, the oldest edge
    first, each vector once at the depth it is first reached, its record copied."""
    out = []
    visited = set()
    stack = [(start, 0)]
    succ = graph._succ
    while stack:
        node, depth = stack.pop()
        if node in visited:
            continue
        visited.add(node)
        if depth > 0:
            r = records[node]
            out.append(({"id": r["id"], "embedding": r["embedding"].copy(),
                         "metadata": dict(r["metadata"]), "created_at": r["created_at"],
                         "updated_at": r["updated_at"]}, depth))
        if depth >= max_hops:
            continue
        for target in reversed(succ.get(node, {})):
            if target not in visited:
                stack.append((target, depth + 1))
    return out


def walks(db, records, ids, pairs):
    graph = nx.DiGraph()
    for s, t, kind in pairs:
        db.add_relationship(s, t, kind, 0.5)
        graph.add_edge(s, t, relationship_type=kind, strength=0.5)
    starts = ids[::10]
    assert [(v["id"], h) for v, h in db.get_connected_vectors(starts[0], 2)] == [
        (v["id"], h) for v, h in plain_walk(graph, records, starts[0], 2)]

    def db_walks():
        walk = db.get_connected_vectors
        for i in starts:
            walk(i, 2)

    def nx_walks():
        for i in starts:
            plain_walk(graph, records, i, 2)

    w, p = timed_together([db_walks, nx_walks], calls=len(starts))
    report("get_connected_vectors, 2 hops", w, "plain walk over networkx", p, 1.5)


def tolist_export(records, relationship_rows, exported_at):
    vectors = {}
    for i in sorted(records):
        r = records[i]
        vectors[i] = {"created_at": r["created_at"], "embedding": r["embedding"].tolist(),
                      "id": r["id"], "metadata": dict(r["metadata"]), "updated_at": r["updated_at"]}
    return {"exported_at": exported_at, "relationships": [dict(r) for r in relationship_rows],
            "statistics": {"dimension": DIMENSION, "relationship_count": len(relationship_rows),
                           "vector_count": len(records)},
            "vectors": vectors, "version": "0.1.0"}


def array_rebuild(document):
    vectors = {}
    for i, r in document["vectors"].items():
        vectors[i] = (np.array(r["embedding"], dtype=np.float32), dict(r["metadata"]))
    relationships = [(r["source_id"], r["target_id"], r["relationship_type"], r["strength"],
                      dict(r["metadata"])) for r in document["relationships"]]
    return vectors, relationships


def export_import(db, records):
    document = db.export_data()
    relationship_rows = document["relationships"]
    exported_at = document["exported_at"]

    e, t = timed_together([db.export_data,
                           lambda: tolist_export(records, relationship_rows, exported_at)],
                          repeats=5)
    report("export_data", e, "dict built with tolist()", t, 1.1)

    @times_itself
    def import_once():
        target = quarndb.QuarnDB(DIMENSION)
        start = time.perf_counter()
        target.import_data(document)
        seconds = time.perf_counter() - start
        del target
        return seconds

    i, r = timed_together([import_once, lambda: array_rebuild(document)], repeats=5)
    report("import_data", i, "float32 arrays rebuilt", r, 2.0)


def main():
    touch_memory()
    ids, X, metadata = dataset()
    db = quarndb.QuarnDB(DIMENSION)
    records = {}
    for i, row, m in zip(ids, X, metadata):
        db.add_vector(i, row, m)
        stored = db.get_vector(i)
        records[i] = {"id": i, "embedding": stored["embedding"], "metadata": dict(m),
                      "created_at": stored["created_at"], "updated_at": stored["updated_at"]}
    reads(db, records, ids)
    listing(db, records)
    pairs = relationship_pairs(ids)
    relationships(db, pairs)
    walks(db, records, ids, pairs)
    export_import(db, records)
    updates(db, records, ids)


if __name__ == "__main__":
    main()
