"""QuarnDB's detection methods: switching detection on and off, running it, and what it returns."""
import gc
import weakref

import numpy as np
import pytest

from conftest import f32, pair_db, run_python

CANDIDATE_KEYS = ["source_id", "target_id", "relationship_type", "strength", "confidence",
                  "algorithm", "score", "metadata"]
NOT_ENABLED = "Invalid operation: {} - Auto-relationship detection is not enabled"


def is_float32(value):
    """True when `value` is a 32-bit float widened to a double without change."""
    return float(np.float32(value)) == value


def test_an_installed_engine_counts_as_enabled_whatever_its_flag(db):
    assert db.is_auto_relationships_enabled() is False
    db.enable_auto_relationships({})
    assert db.is_auto_relationships_enabled() is True
    assert db.get_auto_relationship_config()["enabled"] is False
    assert db.disable_auto_relationships() is None
    assert db.is_auto_relationships_enabled() is False
    assert db.disable_auto_relationships() is None


def test_disabling_without_an_engine_still_logs():
    result = run_python("""
        import quarndb
        db = quarndb.QuarnDB()
        db.disable_auto_relationships()
        db.enable_auto_relationships({})
        db.disable_auto_relationships()
    """)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stderr.splitlines() if "Auto-relationship" in line]
    assert [line.split("] ", 1)[1] for line in lines] == [
        "Auto-relationship detection disabled",
        "Auto-relationship detection enabled",
        "Auto-relationship detection disabled",
    ]
    assert all("INFO  quarndb::core::database]" in line for line in lines)


def test_an_engine_with_enabled_false_proposes_nothing():
    db = pair_db({}, {"category": "x"}, {"category": "x"}, a=(1, 0), b=(1, 0))
    assert db.detect_relationships_for_vector("a") == []
    assert db.batch_detect_relationships() == []
    assert db.relationship_count() == 0


@pytest.mark.parametrize("prepare, call, text", [
    # Without an engine the not-enabled error wins, also for an identifier that is not stored.
    (lambda db: None, lambda db: db.detect_relationships_for_vector("a"),
     "Failed to detect relationships: " + NOT_ENABLED.format("detect_relationships")),
    (lambda db: None, lambda db: db.detect_relationships_for_vector("missing"),
     "Failed to detect relationships: " + NOT_ENABLED.format("detect_relationships")),
    (lambda db: None, lambda db: db.batch_detect_relationships(),
     "Failed to batch detect relationships: " + NOT_ENABLED.format("batch_detect_relationships")),
    (lambda db: (db.enable_auto_relationships({"enabled": True}),
                 db.disable_auto_relationships()),
     lambda db: db.batch_detect_relationships(),
     "Failed to batch detect relationships: " + NOT_ENABLED.format("batch_detect_relationships")),
    (lambda db: db.enable_auto_relationships({"enabled": True}),
     lambda db: db.detect_relationships_for_vector("missing"),
     "Failed to detect relationships: Vector not found: missing"),
    (lambda db: db.enable_auto_relationships({}),
     lambda db: db.detect_relationships_for_vector(""),
     "Failed to detect relationships: Vector not found: "),
])
def test_detection_errors(db, prepare, call, text):
    db.add_vector("a", f32(1, 0))
    prepare(db)
    with pytest.raises(RuntimeError) as error:
        call(db)
    assert type(error.value) is RuntimeError
    assert str(error.value) == text
    assert error.value.__cause__ is None


@pytest.mark.parametrize("call, text", [
    (lambda db: db.detect_relationships_for_vector(1),
     "argument 'vector_id': 'int' object cannot be converted to 'PyString'"),
    (lambda db: db.detect_relationships_for_vector(None),
     "argument 'vector_id': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda db: db.detect_relationships_for_vector(),
     "QuarnDB.detect_relationships_for_vector() missing 1 required positional argument: "
     "'vector_id'"),
    (lambda db: db.detect_relationships_for_vector("a", "b"),
     "QuarnDB.detect_relationships_for_vector() takes 1 positional arguments but 2 were given"),
    (lambda db: db.detect_relationships_for_vector(id="a"),
     "QuarnDB.detect_relationships_for_vector() got an unexpected keyword argument 'id'"),
    (lambda db: db.batch_detect_relationships(1), None),
    (lambda db: db.is_auto_relationships_enabled(1), None),
    (lambda db: db.disable_auto_relationships(x=1), None),
])
def test_argument_errors_come_before_any_detection(db, call, text):
    # No engine: a TypeError shows that the arguments were refused before the core was asked.
    with pytest.raises(TypeError) as error:
        call(db)
    if text is not None:
        assert str(error.value) == text


def test_vector_id_is_accepted_by_keyword():
    db = pair_db({"enabled": True, "algorithms": ["similarity"]}, a=(1, 0), b=(1, 0))
    created = db.detect_relationships_for_vector(vector_id="a")
    assert [(c["source_id"], c["target_id"]) for c in created] == [("a", "b")]


def test_candidate_dictionary_keys_and_exact_floats():
    db = pair_db({"enabled": True, "algorithms": ["metadata"]},
                 {"category": "news"}, {"category": "news"})
    [candidate] = db.detect_relationships_for_vector("a")
    assert list(candidate) == CANDIDATE_KEYS
    assert candidate["metadata"] == {} and type(candidate["metadata"]) is dict
    # 0.8 as a 32-bit float, widened without rounding to the nearest double of 0.8.
    assert candidate["strength"] == candidate["confidence"] == 0.800000011920929
    assert candidate["score"] == pytest.approx(0.64) and is_float32(candidate["score"])
    assert all(type(candidate[key]) is float for key in ("strength", "confidence", "score"))


@pytest.mark.parametrize("algorithm, meta_a, meta_b, a, b, expected", [
    # expected: source, target, relationship type, algorithm, strength, confidence
    ("similarity", None, None, (1, 0), (1, 0), ("a", "b", "semantic", "similarity", 1.0, 1.0)),
    ("metadata", {"category": "news"}, {"category": "news"}, (1, 0), (0, 1),
     ("a", "b", "hierarchical", "metadata", 0.8, 0.8)),
    ("metadata", {"tags": ["x", "y"]}, {"tags": ["y", "x", "x"]}, (1, 0), (0, 1),
     ("a", "b", "associative", "metadata", 0.6, 1.0)),
    # A parent reference points from the parent to the analysed vector.
    ("metadata", {"parent": "b"}, None, (1, 0), (0, 1),
     ("b", "a", "hierarchical", "metadata", 0.9, 0.95)),
    ("temporal", {"timestamp": "2024-03-01T12:00:00+02:00"},
     {"timestamp": "2024-03-01 10:00:00"}, (1, 0), (0, 1),
     ("a", "b", "temporal", "temporal", 0.7, 1.0)),
    ("hierarchical", {"category_path": "science"}, {"category_path": "science/physics"},
     (1, 0), (0, 1), ("a", "b", "hierarchical", "hierarchical", 0.4, 0.5)),
    ("hierarchical", {"category": "science"}, {"category": "science"}, (1, 0), (0, 1),
     ("a", "b", "semantic", "hierarchical", 1.0, 1.0)),
])
def test_candidates_of_each_analyzer(algorithm, meta_a, meta_b, a, b, expected):
    db = pair_db({"enabled": True, "algorithms": [algorithm]}, meta_a, meta_b, a, b)
    [candidate] = db.detect_relationships_for_vector("a")
    source, target, kind, name, strength, confidence = expected
    assert (candidate["source_id"], candidate["target_id"]) == (source, target)
    assert (candidate["relationship_type"], candidate["algorithm"]) == (kind, name)
    assert candidate["strength"] == pytest.approx(strength, abs=1e-6)
    assert candidate["confidence"] == pytest.approx(confidence, abs=1e-6)
    assert all(is_float32(candidate[key]) for key in ("strength", "confidence", "score"))
    assert db.relationship_count() == 1


def test_only_created_relationships_are_returned(db):
    for name in ("a", "b", "c"):
        db.add_vector(name, f32(1, 0) if name == "a" else f32(0, 1), {"category": "news"})
    db.enable_auto_relationships({"enabled": True, "algorithms": ["metadata"]})
    first = db.detect_relationships_for_vector("a")
    assert sorted((c["source_id"], c["target_id"]) for c in first) == [("a", "b"), ("a", "c")]
    # The same pairs again: already related in that direction, so nothing new.
    assert db.detect_relationships_for_vector("a") == []
    # The batch proposes all six ordered pairs and creates only the four that are new.
    batch = db.batch_detect_relationships()
    assert sorted((c["source_id"], c["target_id"]) for c in batch) == [
        ("b", "a"), ("b", "c"), ("c", "a"), ("c", "b")]
    assert all(list(c) == CANDIDATE_KEYS for c in batch)
    assert db.relationship_count() == 6
    assert db.batch_detect_relationships() == []
    # Disabling keeps what detection created.
    db.disable_auto_relationships()
    assert db.relationship_count() == 6


@pytest.mark.parametrize("enabled", [True, False])
def test_result_list_leaves_the_collector_as_it_was_and_its_dicts_collectable(db, enabled):
    for name in ("a", "b", "c"):
        db.add_vector(name, f32(1, 0), {"category": "news"})
    db.enable_auto_relationships({"enabled": True, "algorithms": ["metadata"]})
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        batch = db.batch_detect_relationships()
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    assert len(batch) == 6
    # A cycle made through a result dict is found and freed by the collector.
    assert all(gc.is_tracked(c) for c in batch)
    class Marker:
        pass

    cycle, marker = batch.pop(), Marker()
    cycle["metadata"]["back"] = cycle
    cycle["metadata"]["marker"] = marker
    freed = weakref.ref(marker)
    del cycle, marker
    gc.collect()
    assert freed() is None


def test_batch_over_an_empty_database(db):
    db.enable_auto_relationships({"enabled": True})
    assert db.batch_detect_relationships() == []


def test_detection_for_the_only_vector_creates_nothing(db):
    db.add_vector("a", f32(1, 0), {"category": "a"})
    db.enable_auto_relationships({"enabled": True, "algorithms": ["similarity", "metadata",
                                                                   "temporal", "hierarchical"]})
    assert db.detect_relationships_for_vector("a") == []


@pytest.mark.parametrize("add, created", [
    (lambda db: db.add_vector("c", f32(0, 1), {"category": "news"}), 2),
    (lambda db: db.add_vector_with_auto_relationships("c", f32(0, 1), {"category": "news"}), 2),
    (lambda db: db.add_vector_with_auto_relationships("c", f32(0, 1), {"category": "news"},
                                                      None), 2),
    (lambda db: db.add_vector_with_auto_relationships("c", f32(0, 1), {"category": "news"},
                                                      True), 2),
    (lambda db: db.add_vector_with_auto_relationships("c", f32(0, 1), {"category": "news"},
                                                      False), 0),
])
def test_adding_a_vector_runs_detection_unless_told_not_to(add, created):
    db = pair_db({"enabled": True, "algorithms": ["metadata"]},
                 {"category": "news"}, {"category": "news"})
    add(db)
    assert db.relationship_count() == created
    assert db.vector_count() == 3


def test_adding_without_an_engine_runs_no_detection(db):
    db.add_vector("a", f32(1, 0), {"category": "news"})
    db.add_vector("b", f32(1, 0), {"category": "news"})
    assert db.relationship_count() == 0
