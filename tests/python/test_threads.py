"""Eight Python threads on one database: no crash, no hang, and the final counts are exactly what
the threads' successful calls imply.

Argument conversion can run Python code (here `__index__` and `__float__` of the caller's
objects), and another thread may call the database in between; the stores must stay consistent.
"""
import random
import threading

import numpy as np

import quarndb

THREADS = 8
OPERATIONS = 1500
DIMENSION = 8


class SlowIndex:
    """A count whose conversion lets other threads run mid-call."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        threading.Event().wait(0)
        return self.value


def worker(db, t, kept_vectors, kept_relationships, errors):
    rng = random.Random(t)
    vectors, relationships = set(), set()
    try:
        for _ in range(OPERATIONS):
            own = f"t{t}-{rng.randrange(40)}"
            other = f"t{t}-{rng.randrange(40)}"
            anyone = f"t{rng.randrange(THREADS)}-{rng.randrange(40)}"
            op = rng.randrange(9)
            if op < 2:
                embedding = np.array([rng.uniform(-1, 1) for _ in range(DIMENSION)], np.float32)
                try:
                    db.add_vector(own, embedding, {"t": t})
                    assert own not in vectors
                    vectors.add(own)
                except RuntimeError:
                    assert own in vectors
            elif op == 2:
                db.remove_vector(own)
                vectors.discard(own)
            elif op == 3:
                got = db.get_vector(anyone)
                assert got is None or got["id"] == anyone
            elif op == 4:
                try:
                    db.add_relationship(own, other, "causal", 0.5)
                    relationships.add((own, other))
                except RuntimeError:
                    assert own == other or own not in vectors or other not in vectors \
                        or (own, other) in relationships
            elif op == 5:
                db.remove_relationship(own, other)
                relationships.discard((own, other))
            elif op == 6:
                db.get_connected_vectors(anyone, SlowIndex(3))
                db.get_relationships(anyone)
            elif op == 7:
                query = np.array([rng.uniform(-1, 1) for _ in range(DIMENSION)], np.float32)
                db.search(query, quarndb.SearchParams(top_k=SlowIndex(5)))
            else:
                db.list_vectors()
                db.get_statistics()
    except Exception as error:  # reported to the main thread, which fails the test
        errors.append(error)
    kept_vectors[t] = vectors
    kept_relationships[t] = relationships


def test_eight_threads_leave_exact_counts():
    db = quarndb.QuarnDB(DIMENSION)
    kept_vectors, kept_relationships, errors = {}, {}, []
    threads = [
        threading.Thread(target=worker, args=(db, t, kept_vectors, kept_relationships, errors))
        for t in range(THREADS)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a thread hung"
    assert not errors, errors
    all_vectors = set().union(*kept_vectors.values())
    all_relationships = set().union(*kept_relationships.values())
    assert set(db.list_vectors()) == all_vectors
    assert db.vector_count() == len(all_vectors)
    assert db.relationship_count() == len(all_relationships)
    for source, target in all_relationships:
        assert db.has_relationship(source, target)


def test_search_scores_one_query_while_another_thread_rescales_its_array():
    """NumPy releases the interpreter lock inside its loops, so another thread can rewrite the
    query array while a search runs. The search must score one query throughout (its norm, its
    finiteness check and its dot products from the same values): every similarity a cosine."""
    dimension = 1 << 18
    rng = np.random.default_rng(7)
    db = quarndb.QuarnDB(dimension, {"auto_normalize": False, "enable_logging": False})
    for i in range(8):
        db.add_vector(f"v{i}", rng.standard_normal(dimension, dtype=np.float32))
    query = rng.standard_normal(dimension, dtype=np.float32)
    stop = threading.Event()

    def rescale():
        while not stop.is_set():
            np.multiply(query, np.float32(1e15), out=query)
            np.multiply(query, np.float32(1e-15), out=query)

    writer = threading.Thread(target=rescale)
    writer.start()
    params = quarndb.SearchParams(top_k=8, include_relationships=False,
                                  similarity_threshold=-1.0)
    outside = []
    try:
        for _ in range(300):
            for hit in db.search(query, params):
                if not -1.0 <= hit.similarity_score <= 1.0:
                    outside.append(hit.similarity_score)
    finally:
        stop.set()
        writer.join()
    assert outside == []
