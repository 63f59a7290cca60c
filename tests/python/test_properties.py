"""Property test: random sequences of calls against a plain Python model (dicts, and a NumPy
brute-force cosine ranking for searches without relationships), including export and import."""
import numpy as np
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

import quarndb

DIMENSION = 4
IDS = st.sampled_from([f"v{i}" for i in range(8)])
EMBEDDINGS = st.lists(
    st.floats(-4, 4, allow_nan=False, width=32), min_size=DIMENSION, max_size=DIMENSION
)
TYPES = st.sampled_from(["semantic", "hierarchical", "temporal", "causal", "associative"])
STRENGTHS = st.floats(0, 1, width=32)

OPERATIONS = st.one_of(
    st.tuples(st.just("add"), IDS, EMBEDDINGS),
    st.tuples(st.just("remove"), IDS),
    st.tuples(st.just("relate"), IDS, IDS, TYPES, STRENGTHS),
    st.tuples(st.just("unrelate"), IDS, IDS),
    st.tuples(st.just("search"), EMBEDDINGS, st.integers(1, 10)),
    st.tuples(st.just("reimport")),
)


def unit(vector):
    vector = np.asarray(vector, np.float32)
    norm = np.sqrt(np.sum(vector * vector, dtype=np.float32))
    return vector / norm if norm > 0 else vector


def check_search(db, model, query, top_k):
    params = quarndb.SearchParams(top_k=top_k, include_relationships=False)
    results = db.search(np.asarray(query, np.float32), params)
    q = np.asarray(query, np.float32)
    if not model or not np.any(q):
        assert results == []
        return
    expected = {}
    for vid, emb in model.items():
        denominator = np.linalg.norm(emb) * np.linalg.norm(q)
        expected[vid] = 0.0 if denominator == 0 else float(np.dot(emb, q) / denominator)
    # The default threshold is 0: a similarity within rounding of 0 may fall on either side.
    admitted = sorted((s for s in expected.values() if s >= -1e-6), reverse=True)
    surely = [s for s in admitted if s >= 1e-6]
    assert min(top_k, len(surely)) <= len(results) <= min(top_k, len(admitted))
    for rank, result in enumerate(results):
        assert abs(result.similarity_score - expected[result.vector_id]) < 1e-5
        # Ties aside, the k-th result scores what the k-th best vector scores.
        assert abs(result.similarity_score - admitted[rank]) < 1e-5
        assert abs(result.combined_score - result.similarity_score * np.float32(0.7)) < 1e-6
        assert result.source == "direct"


def comparable(document):
    vectors = {vid: (v["embedding"], v["metadata"]) for vid, v in document["vectors"].items()}
    relationships = [
        (r["source_id"], r["target_id"], r["relationship_type"], r["strength"], r["metadata"])
        for r in document["relationships"]
    ]
    return vectors, relationships


@seed(20261212)
@settings(max_examples=60, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(OPERATIONS, max_size=40))
def test_database_agrees_with_model(operations):
    db = quarndb.QuarnDB(DIMENSION)
    vectors, relationships = {}, {}
    for operation in operations:
        kind = operation[0]
        if kind == "add":
            _, vid, embedding = operation
            if vid in vectors:
                try:
                    db.add_vector(vid, np.asarray(embedding, np.float32))
                    raise AssertionError("duplicate accepted")
                except RuntimeError as error:
                    assert "already exists" in str(error)
            else:
                db.add_vector(vid, np.asarray(embedding, np.float32))
                vectors[vid] = unit(embedding)
        elif kind == "remove":
            db.remove_vector(operation[1])
            vectors.pop(operation[1], None)
        elif kind == "relate":
            _, a, b, rtype, strength = operation
            ok = a in vectors and b in vectors and a != b and (a, b) not in relationships
            try:
                db.add_relationship(a, b, rtype, strength)
                assert ok
                relationships[(a, b)] = (rtype, np.float32(strength))
            except RuntimeError:
                assert not ok
        elif kind == "unrelate":
            db.remove_relationship(operation[1], operation[2])
            relationships.pop((operation[1], operation[2]), None)
        elif kind == "search":
            check_search(db, vectors, operation[1], operation[2])
        else:
            exported = db.export_data()
            copy = quarndb.QuarnDB(DIMENSION)
            copy.import_data(exported)
            assert comparable(copy.export_data()) == comparable(exported)
            db = copy
        assert set(db.list_vectors()) == set(vectors)
        assert db.relationship_count() == len(relationships)
        for vid, embedding in vectors.items():
            stored = np.asarray(db.get_vector(vid)["embedding"], np.float32)
            assert np.array_equal(stored, embedding.astype(np.float32)) or np.allclose(
                stored, embedding, atol=1e-6)
        for (a, b), (rtype, strength) in relationships.items():
            assert db.has_relationship(a, b)
            listed = [r for r in db.get_relationships(a) if r["target_id"] == b]
            assert len(listed) == 1
            assert listed[0]["relationship_type"] == rtype
            assert np.float32(listed[0]["strength"]) == strength
