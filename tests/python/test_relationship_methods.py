"""QuarnDB's relationship methods: add, get/list, has, remove and the connected-vector walk."""
import math
import re

import numpy as np
import pytest

import quarndb
from conftest import f32

KEYS = ["id", "from_id", "source_id", "to_id", "target_id", "relationship_type", "strength",
        "metadata", "created_at", "updated_at"]
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


@pytest.fixture
def db():
    """Vectors a, b, c, d and no relationships."""
    database = quarndb.QuarnDB(2)
    for i, name in enumerate("abcd"):
        database.add_vector(name, f32(1, i))
    return database


def test_add_with_defaults_and_the_relationship_dict(db):
    assert db.add_relationship("a", "b", "semantic") is None
    (relationship,) = db.get_relationships("a")
    assert list(relationship) == KEYS
    assert UUID4.match(relationship["id"])
    assert relationship["from_id"] == relationship["source_id"] == "a"
    assert relationship["to_id"] == relationship["target_id"] == "b"
    assert relationship["relationship_type"] == "semantic"
    assert relationship["strength"] == 0.800000011920929
    assert relationship["metadata"] == {}
    assert TIME.match(relationship["created_at"])
    assert relationship["created_at"] == relationship["updated_at"]
    assert db.relationship_count() == 1


def test_add_by_keyword_with_metadata(db):
    db.add_relationship(source_id="a", target_id="b", relationship_type="Hierarchical",
                        strength=0.5, metadata={"why": ["x", 1], "n": {"z": 1, "a": None}})
    (relationship,) = db.list_relationships(vector_id="a")
    assert relationship["relationship_type"] == "hierarchical"
    assert relationship["strength"] == 0.5
    assert relationship["metadata"] == {"why": ["x", 1], "n": {"a": None, "z": 1}}
    assert list(relationship["metadata"]["n"]) == ["a", "z"]


@pytest.mark.parametrize("strength, stored", [
    (1, 1.0),
    (1.0000000001, 1.0),       # rounds to 1.0 as a 32-bit float
    (-1e-50, -0.0),            # rounds to negative zero, which is accepted and kept
    (np.float64(0.25), 0.25),
    (0, 0.0),
    (0.1, 0.10000000149011612),
])
def test_strength_is_narrowed_to_32_bits(db, strength, stored):
    db.add_relationship("a", "b", "causal", strength)
    value = db.get_relationships("a")[0]["strength"]
    assert value == stored and math.copysign(1, value) == math.copysign(1, stored)


@pytest.mark.parametrize("args, exception, text", [
    # The type name is checked after argument conversion and before anything else: also when the
    # vectors do not exist and when the metadata dict is malformed.
    (("a", "b", "bogus"), RuntimeError, "Invalid relationship type: bogus"),
    (("x", "y", "Not A Type"), RuntimeError, "Invalid relationship type: Not A Type"),
    (("a", "b", "semantic ", 0.8, {1: 2}), RuntimeError, "Invalid relationship type: semantic "),
    (("a", "b", "semantic", 0.8, {1: 2}), TypeError,
     "'int' object cannot be converted to 'PyString'"),
    (("x", "y", "semantic", 0.8, {1: 2}), TypeError,
     "'int' object cannot be converted to 'PyString'"),
    (("a", "b", "semantic", 0.8, []), TypeError,
     "argument 'metadata': 'list' object cannot be converted to 'PyDict'"),
    (("a", "b", "semantic", None), TypeError,
     "argument 'strength': must be real number, not NoneType"),
    (("a", "b", "semantic", "0.5"), TypeError,
     "argument 'strength': must be real number, not str"),
    (("a", "b", 1), TypeError,
     "argument 'relationship_type': 'int' object cannot be converted to 'PyString'"),
    (("a", "b", None), TypeError,
     "argument 'relationship_type': 'NoneType' object cannot be converted to 'PyString'"),
    (("a", "b"), TypeError,
     "QuarnDB.add_relationship() missing 1 required positional argument: 'relationship_type'"),
    (("a", "b", "semantic", 0.8, None, 1), TypeError,
     "QuarnDB.add_relationship() takes from 3 to 5 positional arguments but 6 were given"),
    # Core errors, source checked first.
    (("x", "y", "semantic"), RuntimeError, "Failed to add relationship: Vector not found: x"),
    (("a", "y", "semantic"), RuntimeError, "Failed to add relationship: Vector not found: y"),
    (("a", "a", "semantic"), RuntimeError,
     "Failed to add relationship: Validation error: Self-referencing relationship: a"),
    (("a", "b", "semantic", 1.5), RuntimeError, "Failed to add relationship: Validation error: "
     "Invalid relationship strength: 1.5 (must be between 0.0 and 1.0)"),
    (("a", "b", "semantic", float("nan")), RuntimeError, "Failed to add relationship: "
     "Validation error: Invalid relationship strength: NaN (must be between 0.0 and 1.0)"),
    (("x", "b", "semantic", 1.5), RuntimeError, "Failed to add relationship: Vector not found: x"),
])
def test_add_relationship_errors_change_nothing(db, args, exception, text):
    with pytest.raises(exception) as error:
        db.add_relationship(*args)
    assert type(error.value) is exception
    assert str(error.value) == text
    assert db.relationship_count() == 0


@pytest.mark.parametrize("second_type", ["semantic", "CAUSAL"])
def test_a_pair_holds_one_relationship_whatever_its_type(db, second_type):
    db.add_relationship("a", "b", "semantic")
    with pytest.raises(RuntimeError) as error:
        db.add_relationship("a", "b", second_type, 0.1)
    assert str(error.value) == (
        "Failed to add relationship: Invalid parameter: relationship = "
        "Relationship a -> b already exists")
    db.add_relationship("b", "a", second_type)  # the other direction is another pair
    assert db.relationship_count() == 2


@pytest.fixture
def fan(db):
    """a -> b (semantic), a -> c (causal), a -> d (causal), in this order; d -> a (temporal)."""
    db.add_relationship("a", "b", "semantic")
    db.add_relationship("a", "c", "causal")
    db.add_relationship("a", "d", "causal")
    db.add_relationship("d", "a", "temporal")
    return db


@pytest.mark.parametrize("method", ["get_relationships", "list_relationships"])
@pytest.mark.parametrize("args, expected", [
    (("a",), ["d", "c", "b"]),                     # newest first, incoming ones left out
    (("a", None), ["d", "c", "b"]),
    (("a", "causal"), ["d", "c"]),
    (("a", "CAUSAL"), ["d", "c"]),
    (("a", "associative"), []),
    (("never-stored",), []),
    (("b",), []),
])
def test_get_and_list_relationships(fan, method, args, expected):
    relationships = getattr(fan, method)(*args)
    assert [r["target_id"] for r in relationships] == expected
    assert all(r["source_id"] == args[0] for r in relationships)


@pytest.mark.parametrize("method", ["get_relationships", "list_relationships"])
@pytest.mark.parametrize("args, exception, text", [
    (("a", "nope"), RuntimeError, "Invalid relationship type: nope"),
    (("never-stored", "nope"), RuntimeError, "Invalid relationship type: nope"),
    ((1,), TypeError, "argument 'vector_id': 'int' object cannot be converted to 'PyString'"),
    (("a", 1), TypeError,
     "argument 'relationship_type': 'int' object cannot be converted to 'PyString'"),
    ((), TypeError, "QuarnDB.{}() missing 1 required positional argument: 'vector_id'"),
])
def test_get_and_list_relationships_errors(fan, method, args, exception, text):
    with pytest.raises(exception) as error:
        getattr(fan, method)(*args)
    assert str(error.value) == text.format(method)


def test_has_and_remove_relationship(fan):
    assert fan.has_relationship("a", "b") is True
    assert fan.has_relationship("b", "a") is False
    assert fan.has_relationship(from_id="zz", to_id="a") is False
    assert fan.remove_relationship("b", "a") is None   # no such pair: nothing happens
    assert fan.relationship_count() == 4
    assert fan.remove_relationship(from_id="a", to_id="b") is None
    assert fan.has_relationship("a", "b") is False
    assert fan.relationship_count() == 3
    assert [r["target_id"] for r in fan.get_relationships("a")] == ["d", "c"]


@pytest.mark.parametrize("method", ["has_relationship", "remove_relationship"])
def test_pair_methods_take_text(fan, method):
    with pytest.raises(TypeError) as error:
        getattr(fan, method)("a", 2)
    assert str(error.value) == "argument 'to_id': 'int' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError) as error:
        getattr(fan, method)("a")
    assert str(error.value) == (
        f"QuarnDB.{method}() missing 1 required positional argument: 'to_id'")


def connected(db, *args, **kwargs):
    return [(vector["id"], hops) for vector, hops in db.get_connected_vectors(*args, **kwargs)]


def test_connected_vectors_are_vector_dicts_with_hop_counts(db):
    db.add_relationship("a", "b", "semantic")
    ((vector, hops),) = db.get_connected_vectors("a")
    assert type(hops) is int and hops == 1
    expected = db.get_vector("b")
    assert list(vector) == list(expected)
    assert vector["embedding"].tolist() == expected["embedding"].tolist()
    assert vector["embedding"] is not expected["embedding"]
    assert {k: vector[k] for k in ["id", "metadata", "created_at", "updated_at"]} == {
        k: expected[k] for k in ["id", "metadata", "created_at", "updated_at"]}


def test_hop_counts_follow_the_depth_first_walk(db):
    db.add_relationship("a", "c", "semantic")
    db.add_relationship("a", "b", "semantic")
    db.add_relationship("c", "b", "semantic")
    assert connected(db, "a") == [("c", 1), ("b", 2)]


def test_walk_skips_vectors_no_longer_stored(db):
    db.add_relationship("a", "b", "semantic")
    db.add_relationship("b", "c", "semantic")
    db.remove_vector("b")
    assert connected(db, "a") == [("c", 2)]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [("b", 1), ("c", 2)]),
    ({"max_hops": 1}, [("b", 1)]),
    ({"max_hops": 0}, []),
    ({"max_hops": True}, [("b", 1)]),
    ({"relationship_types": None}, [("b", 1), ("c", 2)]),
    # An empty list is a filter that lets nothing through, not the absence of a filter.
    ({"relationship_types": []}, []),
    ({"relationship_types": ("SEMANTIC",)}, [("b", 1)]),
    ({"relationship_types": ["causal", "semantic"], "max_hops": 5}, [("b", 1), ("c", 2), ("d", 3)]),
])
def test_connected_vector_options(db, kwargs, expected):
    db.add_relationship("a", "b", "semantic")
    db.add_relationship("b", "c", "causal")
    db.add_relationship("c", "d", "semantic")
    assert connected(db, "a", **kwargs) == expected


@pytest.mark.parametrize("args, exception, text", [
    (("a", 2, ["semantic", "nope", "other"]), RuntimeError, "Invalid relationship type: nope"),
    (("never-stored", 2, ["NOPE"]), RuntimeError, "Invalid relationship type: NOPE"),
    (("a", 2, "semantic"), TypeError,
     "argument 'relationship_types': Can't extract `str` to `Vec`"),
    (("a", 2, {"semantic"}), TypeError,
     "argument 'relationship_types': 'set' object cannot be converted to 'Sequence'"),
    (("a", -1), OverflowError, "can't convert negative int to unsigned"),
    (("a", None), TypeError,
     "argument 'max_hops': 'NoneType' object cannot be interpreted as an integer"),
    (("a", 1.0), TypeError, "argument 'max_hops': 'float' object cannot be interpreted as an "
     "integer"),
    ((), TypeError,
     "QuarnDB.get_connected_vectors() missing 1 required positional argument: 'vector_id'"),
])
def test_connected_vector_errors(fan, args, exception, text):
    with pytest.raises(exception) as error:
        fan.get_connected_vectors(*args)
    assert type(error.value) is exception
    assert str(error.value) == text


def test_unknown_identifiers_are_no_error(db):
    assert db.get_relationships("zz") == [] and db.list_relationships("") == []
    assert db.has_relationship("", "zz") is False
    assert db.remove_relationship("zz", "") is None
    assert db.get_connected_vectors("zz") == []
