"""QuarnDB's constructor and its vector methods."""
import numpy as np
import pytest

import quarndb
from conftest import DictWithOwnLookup, Emptying, f32, run_python


def test_constructor_without_arguments_settles_the_dimension_on_first_add(db):
    assert db.dimension() is None
    assert db.is_empty() and db.vector_count() == 0 and db.relationship_count() == 0
    db.add_vector("a", f32(1, 2, 3, 4))
    assert db.dimension() == 4
    with pytest.raises(RuntimeError) as error:
        db.add_vector("b", f32(1, 2, 3))
    assert str(error.value) == (
        "Failed to add vector: Validation error: Dimension mismatch: expected 4, got 3")


@pytest.mark.parametrize("config", [None, {}, {"auto_normalize": True}, {"unknown": object()}])
def test_fixed_dimension_normalises_by_default(config):
    db = quarndb.QuarnDB(384, config)
    assert db.dimension() == 384
    with pytest.raises(RuntimeError) as error:
        db.add_vector("short", f32(1, 2, 3))
    assert str(error.value) == (
        "Failed to add vector: Validation error: Dimension mismatch: expected 384, got 3")
    db.add_vector("v", np.full(384, 2, np.float32))
    assert np.linalg.norm(db.get_vector("v")["embedding"]) == pytest.approx(1.0)


def test_auto_normalize_off_stores_vectors_unscaled():
    db = quarndb.QuarnDB(dimension=384, config={"auto_normalize": False})
    assert db.dimension() == 384
    with pytest.raises(RuntimeError, match="expected 384, got 3"):
        db.add_vector("short", f32(1, 2, 3))
    db.add_vector("v", np.full(384, 2, np.float32))
    assert (db.get_vector("v")["embedding"] == 2).all()


def test_dimension_zero_is_accepted_and_every_add_fails():
    db = quarndb.QuarnDB(0)
    assert db.dimension() == 0
    with pytest.raises(RuntimeError, match="^Failed to add vector: Validation error: "
                       "Dimension mismatch: expected 0, got 1$"):
        db.add_vector("a", f32(1))
    with pytest.raises(RuntimeError) as error:
        db.add_vector("a", f32())
    assert str(error.value) == "Failed to add vector: Validation error: Empty embedding vector"


@pytest.mark.parametrize("config, exception, text", [
    # Values are read straight from the dict's entries, in a fixed key order, without the prefix.
    ({"auto_normalize": 1}, TypeError, "'int' object cannot be converted to 'PyBool'"),
    ({"similarity_threshold": None}, TypeError, "must be real number, not NoneType"),
    ({"relationship_weight": "0.5"}, TypeError, "must be real number, not str"),
    ({"similarity_threshold": 10**400}, OverflowError, "int too large to convert to float"),
    ({"auto_normalize": 1, "similarity_threshold": "x"}, TypeError,
     "must be real number, not str"),
    ({"auto_normalize": None, "relationship_weight": 1.0}, TypeError,
     "'NoneType' object cannot be converted to 'PyBool'"),
])
def test_config_dict_errors(config, exception, text):
    with pytest.raises(exception) as error:
        quarndb.QuarnDB(3, config)
    assert type(error.value) is exception
    assert str(error.value) == text


@pytest.mark.parametrize("arguments, exception, text", [
    ((None, []), TypeError, "argument 'config': 'list' object cannot be converted to 'PyDict'"),
    ((-1,), OverflowError, "can't convert negative int to unsigned"),
    ((1.5,), TypeError, "argument 'dimension': 'float' object cannot be interpreted as an integer"),
    (("4",), TypeError, "argument 'dimension': 'str' object cannot be interpreted as an integer"),
])
def test_constructor_argument_errors(arguments, exception, text):
    with pytest.raises(exception) as error:
        quarndb.QuarnDB(*arguments)
    assert type(error.value) is exception
    assert str(error.value) == text


def test_config_dict_subclass_is_read_by_its_entries():
    # The subclass's own lookup would say False; its stored entry says True.
    db = quarndb.QuarnDB(2, DictWithOwnLookup(False, auto_normalize=True))
    db.add_vector("v", f32(3, 4))
    assert db.get_vector("v")["embedding"].tolist() == pytest.approx([0.6, 0.8])


def test_config_values_accept_any_float_like():
    # Clamping happens after narrowing; none of these may fail.
    for value in [2.5, -1, float("nan"), 1e300, -1e300, True, np.float32(0.5)]:
        quarndb.QuarnDB(3, {"similarity_threshold": value, "relationship_weight": value})


def test_config_value_dropped_during_its_own_conversion_is_held():
    config = {}
    config["similarity_threshold"] = Emptying(config, 0.5)
    quarndb.QuarnDB(3, config)


def test_add_and_read_back(db4):
    vector = db4.get_vector("a")
    assert list(vector) == ["id", "embedding", "metadata", "created_at", "updated_at"]
    assert vector["id"] == "a"
    assert vector["metadata"] == {"k": 1}
    assert vector["created_at"] == vector["updated_at"]
    embedding = vector["embedding"]
    assert embedding.dtype == np.float32 and embedding.ndim == 1
    assert embedding.flags.c_contiguous and embedding.flags.writeable and embedding.flags.owndata
    assert embedding.tolist() == [1, 0, 0, 0]
    assert db4.get_vector("b")["metadata"] == {}
    assert sorted(db4.list_vectors()) == ["a", "b"]
    assert db4.vector_count() == 2 and not db4.is_empty()


def test_returned_embedding_is_a_copy(db4):
    first = db4.get_vector("a")["embedding"]
    first[:] = 7
    second = db4.get_vector("a")["embedding"]
    assert second is not first
    assert second.tolist() == [1, 0, 0, 0]


def test_added_array_is_copied():
    db = quarndb.QuarnDB(2, {"auto_normalize": False})
    array = f32(1, 2)
    db.add_vector("a", array)
    array[:] = 9
    del array
    assert db.get_vector("a")["embedding"].tolist() == [1, 2]


def test_add_vector_with_auto_relationships_flag(db):
    db.add_vector_with_auto_relationships("a", f32(1, 0))
    db.add_vector_with_auto_relationships("b", f32(0, 1), None, None)
    db.add_vector_with_auto_relationships("c", f32(1, 1), {"x": 1}, False)
    db.add_vector_with_auto_relationships(vector_id="d", embedding=f32(1, 1),
                                          auto_relationships=True)
    assert sorted(db.list_vectors()) == ["a", "b", "c", "d"]
    assert db.get_vector("c")["metadata"] == {"x": 1}


ADD_METHODS = ["add_vector", "add_vector_with_auto_relationships"]


@pytest.mark.parametrize("method", ADD_METHODS)
@pytest.mark.parametrize("arguments, exception, text", [
    ((1, f32(1, 2)), TypeError, "argument 'vector_id': 'int' object cannot be converted to 'PyString'"),
    (("a", [1.0, 2.0]), TypeError,
     "argument 'embedding': 'list' object cannot be converted to 'PyArray<T, D>'"),
    (("a", np.zeros(2)), TypeError, "argument 'embedding': type mismatch:\n from=float64, to=float32"),
    (("a", np.zeros((1, 2), np.float32)), TypeError,
     "argument 'embedding': dimensionality mismatch:\n from=2, to=1"),
    (("a", f32(1, 2, 3, 4)[::2]), TypeError, "The given array is not contiguous"),
    (("a", f32(1, 2), 5), TypeError, "argument 'metadata': 'int' object cannot be converted to 'PyDict'"),
    # Every argument's type is checked before the array's layout, and the layout before the
    # metadata's content.
    (("a", f32(1, 2, 3, 4)[::2], 5), TypeError,
     "argument 'metadata': 'int' object cannot be converted to 'PyDict'"),
    (("a", f32(1, 2, 3, 4)[::2], {1: 2}), TypeError, "The given array is not contiguous"),
    (("a", f32(1, 2), {1: 2}), TypeError, "'int' object cannot be converted to 'PyString'"),
    (("a", f32()), RuntimeError, "Failed to add vector: Validation error: Empty embedding vector"),
    (("", f32(1, 2)), RuntimeError, "Failed to add vector: Validation error: Empty vector ID"),
    (("a\n", f32(1, 2)), RuntimeError, None),
    (("a", f32(1, float("nan"))), RuntimeError, None),
    (("a", f32(1, float("inf"))), RuntimeError, None),
])
def test_add_errors(db, method, arguments, exception, text):
    with pytest.raises(exception) as error:
        getattr(db, method)(*arguments)
    assert type(error.value) is exception
    if text is not None:
        assert str(error.value) == text
    else:
        assert str(error.value).startswith("Failed to add vector: Validation error: ")
    assert db.vector_count() == 0 and db.dimension() is None


def test_auto_relationships_flag_is_checked_before_the_layout(db):
    with pytest.raises(TypeError) as error:
        db.add_vector_with_auto_relationships("a", f32(1, 2, 3, 4)[::2], None, 1)
    assert str(error.value) == (
        "argument 'auto_relationships': 'int' object cannot be converted to 'PyBool'")


def test_duplicate_add_changes_nothing(db4):
    with pytest.raises(RuntimeError) as error:
        db4.add_vector("a", f32(0, 0, 1, 0), {"other": True})
    assert str(error.value) == (
        "Failed to add vector: Invalid parameter: vector_id = Vector with ID 'a' already exists")
    assert db4.get_vector("a")["metadata"] == {"k": 1}
    assert db4.get_vector("a")["embedding"].tolist() == [1, 0, 0, 0]


@pytest.mark.parametrize("vector_id", ["", "missing", "a\n", "\x00"])
def test_reads_of_unknown_identifiers(db4, vector_id):
    assert db4.get_vector(vector_id) is None
    assert db4.vector_exists(vector_id) is False
    assert db4.has_vector(vector_id) is False
    assert db4.remove_vector(vector_id) is None
    assert db4.vector_count() == 2


def test_exists_and_remove(db4):
    assert db4.vector_exists("a") is True and db4.has_vector(vector_id="a") is True
    assert db4.remove_vector("a") is None
    assert db4.vector_exists("a") is False and db4.get_vector("a") is None
    assert db4.list_vectors() == ["b"]
    db4.remove_vector("b")
    assert db4.is_empty() and db4.dimension() == 4


@pytest.mark.parametrize("method", ["get_vector", "vector_exists", "has_vector", "remove_vector"])
def test_identifier_must_be_text(db4, method):
    with pytest.raises(TypeError) as error:
        getattr(db4, method)(b"a")
    assert str(error.value) == (
        "argument 'vector_id': 'bytes' object cannot be converted to 'PyString'")


def test_update_vector_metadata_replaces_the_whole_map(db4):
    before = db4.get_vector("a")
    assert db4.update_vector_metadata("a", {"j": [1, 2]}) is None
    after = db4.get_vector("a")
    assert after["metadata"] == {"j": [1, 2]}
    assert after["created_at"] == before["created_at"]
    assert after["updated_at"] >= before["updated_at"]
    db4.update_vector_metadata(vector_id="a", metadata={})
    assert db4.get_vector("a")["metadata"] == {}


@pytest.mark.parametrize("arguments, exception, text", [
    (("missing", {}), RuntimeError, "Failed to update metadata: Vector not found: missing"),
    (("a", None), TypeError, "argument 'metadata': 'NoneType' object cannot be converted to 'PyDict'"),
    (("missing", None), TypeError,
     "argument 'metadata': 'NoneType' object cannot be converted to 'PyDict'"),
    # The dict is converted before the identifier is looked up.
    (("missing", {1: 1}), TypeError, "'int' object cannot be converted to 'PyString'"),
    ((1, {}), TypeError, "argument 'vector_id': 'int' object cannot be converted to 'PyString'"),
])
def test_update_vector_metadata_errors(db4, arguments, exception, text):
    with pytest.raises(exception) as error:
        db4.update_vector_metadata(*arguments)
    assert type(error.value) is exception
    assert str(error.value) == text
    assert db4.get_vector("a")["metadata"] == {"k": 1}


def test_list_vectors_is_stable_and_a_new_list(db4):
    first = db4.list_vectors()
    first.append("x")
    assert db4.list_vectors() == db4.list_vectors() and "x" not in db4.list_vectors()


def test_databases_are_independent():
    first, second = quarndb.QuarnDB(), quarndb.QuarnDB()
    first.add_vector("a", f32(1, 2))
    second.add_vector("a", f32(1, 2, 3))
    assert (first.dimension(), second.dimension()) == (2, 3)


def test_release_of_a_database_with_content():
    db = quarndb.QuarnDB()
    for i in range(100):
        db.add_vector(f"v{i}", np.ones(8, np.float32), {"i": i, "tags": ["x"] * i})
    del db


def test_identifiers_with_control_characters_are_stored_as_given_and_logged_escaped():
    # Run in a child so that this test owns the process's logger and its standard error.
    result = run_python("""
        import numpy as np
        import quarndb
        forged = ("a\\x1b[2K\\x1b[1G[2024-01-01T00:00:00Z INFO  quarndb::core::database] "
                  "b\\x0b\\x7f\\x85\\u2028c")
        db = quarndb.QuarnDB()
        for vector_id in (forged, forged + "\\t"):
            db.add_vector(vector_id, np.ones(2, np.float32))
        db.add_relationship(forged, forged + "\\t", "causal")
        assert sorted(db.list_vectors()) == [forged, forged + "\\t"]
        assert db.get_relationships(forged)[0]["target_id"] == forged + "\\t"
    """, RUST_LOG_STYLE="always")
    assert result.returncode == 0, result.stderr
    shown = (r"a\u{1b}[2K\u{1b}[1G[2024-01-01T00:00:00Z INFO  quarndb::core::database] "
             r"b\u{b}\u{7f}\u{85}\u{2028}c")
    lines = result.stderr.splitlines()
    assert [line.split("\x1b[0m ", 2)[2] for line in lines] == [
        "Auto-detected dimension: 2",
        f"Added vector: {shown} (total: 1)",
        f"Added vector: {shown}\t (total: 2)",
        f"Added relationship: {shown} -> {shown}\t (total: 1)",
    ]
    assert all(line.startswith("\x1b[90m[\x1b[0m") for line in lines)
