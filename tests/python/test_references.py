"""No reference leaks: each call, on its success and on its error paths, leaves nothing behind."""
import gc
import os
import sys

import numpy as np
import pytest

import quarndb
import quarndb_argument_probe as probe
from conftest import Chained, f32, pair_db

CALLS = 10_000
# A leak of one object per call grows by thousands of blocks; a few hundred is interpreter noise.
TOLERANCE = 500

E2 = f32(1, 2)
F64 = np.zeros(2)
STRIDED = f32(1, 2, 3, 4)[::2]
LOOPED = []
LOOPED.append(LOOPED)


def nested(i):
    return {"i": i, "s": f"text {i}", "l": [1.5, None, True, (i,)], "d": {"x": {"y": [i]}}}


def detecting():
    """A new database whose two vectors every analyzer relates, with detection on for all."""
    return pair_db(
        {"enabled": True, "algorithms": ["similarity", "metadata", "temporal", "hierarchical"]},
        {"category": "c", "tags": ["x"], "timestamp": 1700000000},
        {"category": "c", "tags": ["x"], "parent": "a", "category_path": "c/d"}, a=(1, 2), b=(1, 2))


def related():
    """A new database holding a -> b with metadata."""
    db = quarndb.QuarnDB()
    db.add_vector("a", f32(1, 0), nested(0))
    db.add_vector("b", f32(0, 1))
    db.add_relationship("a", "b", "semantic", 0.5, nested(1))
    return db


RELATED = related()
EXPORTED = RELATED.export_data()
PARAMS = quarndb.SearchParams(3, True, 2, 0.0, 0.25, ["semantic", "nonsense"])
RESULT = RELATED.search(E2)[0]


def set_params(i):
    params = quarndb.SearchParams()
    params.top_k = i
    params.relationship_types = ["x", str(i)]
    return params.top_k, params.relationship_types, params.similarity_threshold


def fresh():
    db = quarndb.QuarnDB()
    db.add_vector("a", f32(1, 0), nested(0))
    return db


CASES = {
    # name: (call(db, i), exception expected or None)
    "dimension": (lambda db, i: db.dimension(), None),
    "vector_count": (lambda db, i: db.vector_count(), None),
    "relationship_count": (lambda db, i: db.relationship_count(), None),
    "is_empty": (lambda db, i: db.is_empty(), None),
    "list_vectors": (lambda db, i: db.list_vectors(), None),
    "noargs_refused": (lambda db, i: db.vector_count(i), TypeError),
    "add_vector": (lambda db, i: db.add_vector(f"v{i}", E2, nested(i)), None),
    "add_vector_duplicate": (lambda db, i: db.add_vector("a", E2, {"k": i}), RuntimeError),
    "add_vector_dtype": (lambda db, i: db.add_vector("x", F64), TypeError),
    "add_vector_not_contiguous": (lambda db, i: db.add_vector("x", STRIDED, {"k": 1}), TypeError),
    "add_vector_bad_key": (lambda db, i: db.add_vector("x", E2, {"k": 1, i: 1}), TypeError),
    "add_vector_looped": (lambda db, i: db.add_vector("x", E2, {"l": LOOPED}), RecursionError),
    "add_vector_missing": (lambda db, i: db.add_vector(vector_id="x"), TypeError),
    "add_vector_keyword": (lambda db, i: db.add_vector("x", E2, meta={}), TypeError),
    "add_with_auto": (lambda db, i: db.add_vector_with_auto_relationships(
        f"w{i}", E2, None, False), None),
    "add_with_auto_flag": (lambda db, i: db.add_vector_with_auto_relationships(
        "x", E2, None, 1), TypeError),
    "get_vector": (lambda db, i: db.get_vector("a"), None),
    "get_vector_missing": (lambda db, i: db.get_vector(f"m{i}"), None),
    "get_vector_bad_id": (lambda db, i: db.get_vector(i), TypeError),
    "vector_exists": (lambda db, i: db.vector_exists("a"), None),
    "has_vector": (lambda db, i: db.has_vector(vector_id="zz"), None),
    "remove_vector": (lambda db, i: db.remove_vector(f"m{i}"), None),
    "update_metadata": (lambda db, i: db.update_vector_metadata("a", nested(i)), None),
    "update_metadata_missing": (lambda db, i: db.update_vector_metadata("m", {"k": i}),
                                RuntimeError),
    "update_metadata_none": (lambda db, i: db.update_vector_metadata("a", None), TypeError),
    "constructor": (lambda db, i: quarndb.QuarnDB(4, {"similarity_threshold": 0.5}), None),
    "constructor_bad_config": (lambda db, i: quarndb.QuarnDB(4, {"auto_normalize": i}),
                               TypeError),
    "constructor_negative": (lambda db, i: quarndb.QuarnDB(-1), OverflowError),
    "create_database": (lambda db, i: quarndb.create_database(i % 100), None),
    "create_database_text": (lambda db, i: quarndb.create_database("1"), TypeError),
    "version": (lambda db, i: quarndb.version(), None),
    "prefix_with_cause": (lambda db, i: probe.count(Chained()), TypeError),
    "text_list": (lambda db, i: probe.text_list(("a", "b", str(i))), None),
    "text_list_bad_item": (lambda db, i: probe.text_list(["a", i]), TypeError),
    "array_copy": (lambda db, i: probe.float32_array(E2), None),
    "is_auto_relationships_enabled": (lambda db, i: db.is_auto_relationships_enabled(), None),
    "enable_auto_relationships": (lambda db, i: db.enable_auto_relationships(
        {"enabled": True, "similarity_threshold": 0.5, "algorithms": ["metadata", "x", str(i)]}),
        None),
    "enable_bad_count": (lambda db, i: db.enable_auto_relationships(
        {"enabled": True, "max_relationships_per_vector": -i - 1}), OverflowError),
    "enable_bad_algorithm": (lambda db, i: db.enable_auto_relationships(
        {"algorithms": ["similarity", i]}), TypeError),
    "enable_not_dict": (lambda db, i: db.enable_auto_relationships([i]), TypeError),
    "get_auto_relationship_config": (lambda db, i: (
        db.enable_auto_relationships({"algorithms": ["temporal"]}),
        db.get_auto_relationship_config()), None),
    "get_auto_relationship_config_none": (lambda db, i: db.get_auto_relationship_config(), None),
    "disable_auto_relationships": (lambda db, i: db.disable_auto_relationships(), None),
    "detect_for_vector": (lambda db, i: detecting().detect_relationships_for_vector("b"), None),
    "batch_detect": (lambda db, i: detecting().batch_detect_relationships(), None),
    "detect_not_enabled": (lambda db, i: db.detect_relationships_for_vector(f"m{i}"),
                           RuntimeError),
    "detect_missing": (lambda db, i: (db.enable_auto_relationships({}),
                                      db.detect_relationships_for_vector(f"m{i}")), RuntimeError),
    "detect_bad_id": (lambda db, i: db.detect_relationships_for_vector(i), TypeError),
    "batch_not_enabled": (lambda db, i: db.batch_detect_relationships(), RuntimeError),
    "create_auto_relationship_config": (lambda db, i: quarndb.create_auto_relationship_config(
        True, 0.5, i, ["metadata", "x"], 0.25), None),
    "create_auto_relationship_config_bad": (
        lambda db, i: quarndb.create_auto_relationship_config(algorithms=["metadata", i]),
        TypeError),
    "get_algorithm_types": (lambda db, i: quarndb.get_algorithm_types(), None),
    "search": (lambda db, i: RELATED.search(E2), None),
    "search_with_params": (lambda db, i: RELATED.search(query=E2, params=PARAMS), None),
    "search_bad_params": (lambda db, i: RELATED.search(E2, {"top_k": i}), TypeError),
    "search_not_contiguous": (lambda db, i: RELATED.search(STRIDED, PARAMS), TypeError),
    "search_top_k_zero": (lambda db, i: RELATED.search(E2, quarndb.SearchParams(0)),
                          RuntimeError),
    "search_params_new": (lambda db, i: quarndb.SearchParams(
        i, True, 2, 0.5, 0.25, ["a", str(i)]), None),
    "search_params_new_bad": (lambda db, i: quarndb.SearchParams(
        relationship_types=["a", i]), TypeError),
    "search_params_set_and_get": (lambda db, i: set_params(i), None),
    "search_params_set_bad": (lambda db, i: setattr(PARAMS, "relationship_types", ["a", i]),
                              TypeError),
    "search_params_delete": (lambda db, i: delattr(PARAMS, "top_k"), AttributeError),
    "search_result_read": (lambda db, i: (RESULT.vector_id, RESULT.similarity_score,
                                          RESULT.combined_score, RESULT.source,
                                          RESULT.hop_count), None),
    "search_result_assign": (lambda db, i: setattr(RESULT, "hop_count", i), AttributeError),
    "relationship_type_all": (lambda db, i: quarndb.RelationshipType.all(), None),
    "add_and_remove_relationship": (lambda db, i: (
        RELATED.add_relationship("b", "a", "Causal", 0.25, nested(i)),
        RELATED.remove_relationship("b", "a")), None),
    "add_relationship_duplicate": (lambda db, i: RELATED.add_relationship(
        "a", "b", "semantic", 0.5, nested(i)), RuntimeError),
    "add_relationship_missing_vector": (lambda db, i: RELATED.add_relationship(
        "a", f"m{i}", "semantic"), RuntimeError),
    "add_relationship_bad_type": (lambda db, i: RELATED.add_relationship(
        "a", "b", f"t{i}", 0.5, {i: 1}), RuntimeError),
    "add_relationship_bad_metadata": (lambda db, i: RELATED.add_relationship(
        "b", "a", "temporal", 0.5, {"k": 1, i: 1}), TypeError),
    "add_relationship_bad_strength": (lambda db, i: RELATED.add_relationship(
        "b", "a", "temporal", None), TypeError),
    "get_relationships": (lambda db, i: RELATED.get_relationships("a"), None),
    "list_relationships_typed": (lambda db, i: RELATED.list_relationships("a", "SEMANTIC"), None),
    "get_relationships_bad_type": (lambda db, i: RELATED.get_relationships("a", f"t{i}"),
                                   RuntimeError),
    "has_relationship": (lambda db, i: RELATED.has_relationship("a", "b"), None),
    "remove_relationship_missing": (lambda db, i: RELATED.remove_relationship("a", f"m{i}"), None),
    "get_connected_vectors": (lambda db, i: RELATED.get_connected_vectors(
        "a", 3, ["semantic", "causal"]), None),
    "get_connected_vectors_bad_type": (lambda db, i: RELATED.get_connected_vectors(
        "a", 2, ["semantic", f"t{i}"]), RuntimeError),
    "get_connected_vectors_negative": (lambda db, i: RELATED.get_connected_vectors("a", -i - 1),
                                       OverflowError),
    "get_connected_vectors_str": (lambda db, i: RELATED.get_connected_vectors(
        "a", 2, "semantic"), TypeError),
    "get_statistics": (lambda db, i: RELATED.get_statistics(), None),
    "export_data": (lambda db, i: RELATED.export_data(), None),
    "import_data": (lambda db, i: quarndb.QuarnDB().import_data(EXPORTED), None),
    "import_data_duplicate": (lambda db, i: RELATED.import_data(EXPORTED), RuntimeError),
    "import_data_missing_section": (lambda db, i: db.import_data({"vectors": {f"v{i}": 1}}),
                                    RuntimeError),
    "import_data_malformed": (lambda db, i: db.import_data(
        {"vectors": {"v": [f"x{i}"]}, "relationships": []}), RuntimeError),
    "import_data_bad_key": (lambda db, i: db.import_data({"vectors": {i: 1}}), TypeError),
    "import_data_not_dict": (lambda db, i: db.import_data([i]), TypeError),
}


def run(call, expected, db, start, count):
    for i in range(start, start + count):
        if expected is None:
            call(db, i)
        else:
            try:
                call(db, i)
            except expected:
                pass
            else:
                raise AssertionError("expected an exception")


@pytest.mark.skipif(os.environ.get("PYTHONMALLOC") == "malloc",
                    reason="block counts need the interpreter's own allocator")
@pytest.mark.parametrize("name", CASES)
def test_calls_leave_allocated_blocks_flat(name):
    call, expected = CASES[name]
    db = fresh()
    run(call, expected, db, 0, 200)  # warm caches up
    gc.collect()
    before = sys.getallocatedblocks()
    run(call, expected, db, 200, CALLS)
    gc.collect()
    grown = sys.getallocatedblocks() - before
    assert grown < TOLERANCE, f"{name}: {grown} blocks more after {CALLS} calls"
