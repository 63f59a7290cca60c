"""QuarnDB.search: options resolution, results, errors, and agreement with a NumPy ranking."""
import numpy as np
import pytest

import quarndb
from conftest import f32
from quarndb import SearchParams


def rows(results):
    return [(r.vector_id, r.similarity_score, r.combined_score, r.source, r.hop_count)
            for r in results]


@pytest.fixture
def graph():
    """a, b, c along the axes; a -> b semantic (0.8), a -> c causal (0.6)."""
    db = quarndb.QuarnDB(3)
    db.add_vector("a", f32(1, 0, 0))
    db.add_vector("b", f32(0, 1, 0))
    db.add_vector("c", f32(0, 0, 1))
    db.add_relationship("a", "b", "semantic")
    db.add_relationship("a", "c", "causal", 0.6)
    return db


def test_absent_params_none_and_empty_params_agree(graph):
    q = f32(1, 0.2, 0.1)
    expected = rows(graph.search(q))
    assert len(expected) == 3
    assert rows(graph.search(q, None)) == expected
    assert rows(graph.search(q, SearchParams())) == expected
    assert rows(graph.search(params=None, query=q)) == expected


@pytest.mark.parametrize("types, reached", [
    (None, {"b", "c"}),
    # Unknown names are skipped here (get_connected_vectors refuses them) ...
    (["SEMANTIC", "nonsense"], {"b"}),
    (["Causal"], {"c"}),
    # ... and a list in which nothing matches, or an empty one, is no filter at all.
    (["nonsense"], {"b", "c"}),
    ([], {"b", "c"}),
])
def test_relationship_type_names_resolution(graph, types, reached):
    params = SearchParams(similarity_threshold=0.5, relationship_types=types)
    results = graph.search(f32(1, 0, 0), params)
    assert results[0].vector_id == "a" and results[0].source == "direct"
    assert {r.vector_id for r in results[1:]} == reached
    assert all(r.source == "relationship" and r.hop_count == 1 for r in results[1:])


def test_relationship_hit_scores(graph):
    results = graph.search(f32(1, 0, 0), SearchParams(similarity_threshold=0.5))
    by_id = {r.vector_id: r for r in results}
    # r = (1 - hop / max_hops) * strength, weighted by the default 0.3.
    assert by_id["b"].combined_score == pytest.approx(0.3 * 0.5 * 0.8, rel=1e-6)
    assert by_id["c"].combined_score == pytest.approx(0.3 * 0.5 * 0.6, rel=1e-6)
    assert [r.vector_id for r in results] == ["a", "b", "c"]


@pytest.mark.parametrize("params", [
    SearchParams(include_relationships=False),
    SearchParams(max_hops=0),
])
def test_without_walks_every_hit_is_direct(graph, params):
    params.similarity_threshold = 0.5
    assert [(r.vector_id, r.source, r.hop_count) for r in graph.search(f32(1, 0, 0), params)] == [
        ("a", "direct", 0)]


@pytest.mark.parametrize("config, params, weight", [
    (None, SearchParams(include_relationships=False), 0.3),
    (None, SearchParams(include_relationships=False, relationship_weight=0.25), 0.25),
    ({"relationship_weight": 0.5}, SearchParams(include_relationships=False), 0.5),
    ({"relationship_weight": 0.5}, SearchParams(include_relationships=False,
                                                relationship_weight=0.0), 0.0),
])
def test_direct_scores_use_the_resolved_weight(config, params, weight):
    db = quarndb.QuarnDB(2, config)
    db.add_vector("x", f32(1, 0))
    db.add_vector("y", f32(1, 1))
    results = db.search(f32(1, 0.5), params)
    assert len(results) == 2
    for r in results:
        assert r.combined_score == np.float32(r.similarity_score) * (
            np.float32(1) - np.float32(weight))


@pytest.mark.parametrize("config, threshold, expected", [
    (None, None, ["a", "b"]),            # configuration default 0.0: b's similarity is 0
    ({"similarity_threshold": 0.5}, None, ["a"]),
    ({"similarity_threshold": 0.5}, -1.0, ["a", "b", "c"]),
    (None, float("nan"), []),
])
def test_threshold_from_params_or_configuration(config, threshold, expected):
    db = quarndb.QuarnDB(2, config)
    db.add_vector("a", f32(1, 0))
    db.add_vector("b", f32(0, 1))
    db.add_vector("c", f32(-1, 0))
    params = SearchParams(similarity_threshold=threshold, include_relationships=False)
    assert [r.vector_id for r in db.search(f32(1, 0), params)] == expected


def test_top_k_limits_and_may_exceed_the_store(graph):
    q = f32(1, 0.2, 0.1)
    assert len(graph.search(q, SearchParams(top_k=1))) == 1
    results = graph.search(q, SearchParams(top_k=2**64 - 1))
    assert sorted(r.vector_id for r in results) == ["a", "b", "c"]


@pytest.mark.parametrize("make_db", [lambda: quarndb.QuarnDB(), lambda: quarndb.QuarnDB(3)])
@pytest.mark.parametrize("length", [1, 3, 7])
def test_empty_database_answers_any_finite_query_with_nothing(make_db, length):
    assert make_db().search(np.ones(length, np.float32)) == []


def test_all_zero_query_finds_nothing(graph):
    assert graph.search(f32(0, 0, 0)) == []


def test_params_are_read_per_call(graph):
    params = SearchParams(top_k=1, include_relationships=False)
    first = graph.search(f32(1, 0.2, 0.1), params)
    params.top_k = 3
    assert [r.vector_id for r in first] == ["a"]
    assert len(graph.search(f32(1, 0.2, 0.1), params)) == 3
    assert len(first) == 1


STRIDED = f32(1, 0, 0, 0, 0, 0)[::2]


@pytest.mark.parametrize("args, kwargs, exception, text", [
    ((), {}, TypeError, "QuarnDB.search() missing 1 required positional argument: 'query'"),
    ((f32(1, 0, 0), None, 1), {}, TypeError,
     "QuarnDB.search() takes from 1 to 2 positional arguments but 3 were given"),
    ((f32(1, 0, 0),), {"options": None}, TypeError,
     "QuarnDB.search() got an unexpected keyword argument 'options'"),
    (([1.0, 0.0, 0.0],), {}, TypeError,
     "argument 'query': 'list' object cannot be converted to 'PyArray<T, D>'"),
    ((np.zeros(3),), {}, TypeError, "argument 'query': type mismatch:\n from=float64, to=float32"),
    ((np.zeros((1, 3), np.float32),), {}, TypeError,
     "argument 'query': dimensionality mismatch:\n from=2, to=1"),
    ((f32(1, 0, 0), {"top_k": 1}), {}, TypeError,
     "argument 'params': 'dict' object cannot be converted to 'SearchParams'"),
    ((STRIDED,), {}, TypeError, "The given array is not contiguous"),
    # The query's type, then the params' type, then the query's layout, then the core's checks.
    ((np.zeros(3), {}), {}, TypeError,
     "argument 'query': type mismatch:\n from=float64, to=float32"),
    ((STRIDED, {}), {}, TypeError,
     "argument 'params': 'dict' object cannot be converted to 'SearchParams'"),
    ((STRIDED, SearchParams(top_k=0)), {}, TypeError, "The given array is not contiguous"),
    ((f32(),), {}, RuntimeError, "Search failed: Validation error: Empty embedding vector"),
    ((f32(1, float("nan"), 0),), {}, RuntimeError, "Search failed: Validation error: Invalid "
     "search parameter: Embedding contains non-finite value: NaN"),
    ((f32(1, float("inf"), float("nan")),), {}, RuntimeError, "Search failed: Validation error: "
     "Invalid search parameter: Embedding contains non-finite value: inf"),
    ((f32(-float("inf")),), {}, RuntimeError, "Search failed: Validation error: Invalid search "
     "parameter: Embedding contains non-finite value: -inf"),
    ((f32(1, 0, 0), SearchParams(top_k=0)), {}, RuntimeError,
     "Search failed: Invalid parameter: top_k = must be greater than 0"),
    ((f32(1, 0),), {}, RuntimeError,
     "Search failed: Validation error: Dimension mismatch: expected 3, got 2"),
    ((f32(), SearchParams(top_k=0)), {}, RuntimeError,
     "Search failed: Validation error: Empty embedding vector"),
    ((f32(float("nan")), SearchParams(top_k=0)), {}, RuntimeError, "Search failed: Validation "
     "error: Invalid search parameter: Embedding contains non-finite value: NaN"),
    ((f32(1, 0), SearchParams(top_k=0)), {}, RuntimeError,
     "Search failed: Invalid parameter: top_k = must be greater than 0"),
])
def test_search_errors(graph, args, kwargs, exception, text):
    with pytest.raises(exception) as error:
        graph.search(*args, **kwargs)
    assert type(error.value) is exception
    assert str(error.value) == text


def test_search_changes_nothing(graph):
    before = graph.export_data()
    graph.search(f32(1, 1, 1), SearchParams(max_hops=5))
    after = graph.export_data()
    assert before["vectors"] == after["vectors"]
    assert before["relationships"] == after["relationships"]


def test_ranking_agrees_with_numpy_brute_force():
    rng = np.random.default_rng(20240501)
    data = rng.standard_normal((3000, 48)).astype(np.float32)
    db = quarndb.QuarnDB(48)
    ids = [f"v{i}" for i in range(len(data))]
    for vector_id, row in zip(ids, data):
        db.add_vector(vector_id, row)
    # A relationship that would lift vectors into the results if walks were followed.
    db.add_relationship("v0", "v1", "semantic", 1.0)

    unit = data.astype(np.float64) / np.linalg.norm(data.astype(np.float64), axis=1)[:, None]
    for weight in [0.3, 0.75]:
        params = SearchParams(top_k=10, include_relationships=False, relationship_weight=weight,
                              similarity_threshold=-1.0)
        for query in list(rng.standard_normal((5, 48)).astype(np.float32)) + [data[0]]:
            q = query.astype(np.float64) / np.linalg.norm(query)
            scores = unit @ q
            best = np.argsort(-scores, kind="stable")[:10]
            results = db.search(query, params)
            assert [r.vector_id for r in results] == [ids[i] for i in best]
            got = np.array([r.similarity_score for r in results])
            np.testing.assert_allclose(got, scores[best], rtol=0, atol=2e-6)
            for r in results:
                assert (r.source, r.hop_count) == ("direct", 0)
                assert r.combined_score == np.float32(r.similarity_score) * (
                    np.float32(1) - np.float32(weight))
