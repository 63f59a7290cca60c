"""QuarnDB.get_statistics, export_data and import_data."""
import copy
import re

import numpy as np
import pytest

import quarndb
from conftest import f32

EXPORTED_AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$")
RECORD_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")


def statistics_after(make, *steps):
    db = make()
    for step in steps:
        step(db)
    return db.get_statistics()


@pytest.mark.parametrize("make, steps, expected", [
    (quarndb.QuarnDB, [], (0, 0, None)),
    (lambda: quarndb.QuarnDB(384), [], (0, 0, 384)),
    (lambda: quarndb.create_database(0), [], (0, 0, 0)),
    (quarndb.QuarnDB, [lambda db: db.add_vector("a", f32(1, 2, 3))], (1, 0, 3)),
    # Removing a vector keeps its relationships, and the dimension.
    (quarndb.QuarnDB, [lambda db: db.add_vector("a", f32(1, 2)),
                       lambda db: db.add_vector("b", f32(2, 1)),
                       lambda db: db.add_relationship("a", "b", "causal"),
                       lambda db: db.remove_vector("a"),
                       lambda db: db.remove_vector("b")], (0, 1, 2)),
])
def test_statistics(make, steps, expected):
    statistics = statistics_after(make, *steps)
    assert list(statistics) == ["vector_count", "relationship_count", "dimension"]
    assert tuple(statistics.values()) == expected


METADATA = {"title": "Ünïcode ✓", "n": -5, "big": 2**63 - 1, "bigger": 2**63,
            "biggest": 2**64 - 1, "f": 0.1, "flag": True, "none": None,
            "list": [1, [2.5, "x"], {"b": 1, "a": 2}], "d": {"z": {}, "a": []}}


def populated(config):
    db = quarndb.QuarnDB(None, config)
    db.add_vector("a", f32(0.25, -1.5, 3.0), METADATA)
    db.add_vector("b", f32(1e-30, 2, 7), {"unmeasured": float("nan"), "limits": [float("inf")]})
    db.add_vector("c\twith tab", f32(0, 0, 0))
    db.add_relationship("a", "b", "semantic")
    db.add_relationship("b", "a", "Associative", 0.1, {"note": "back"})
    db.add_relationship("a", "c\twith tab", "temporal", 1)
    db.add_relationship("c\twith tab", "b", "CAUSAL", 0.0)
    db.add_relationship("b", "c\twith tab", "hierarchical", 0.333)
    return db


def test_export_document_shape():
    db = populated({"auto_normalize": False})
    document = db.export_data()
    assert list(document) == ["exported_at", "relationships", "statistics", "vectors", "version"]
    assert EXPORTED_AT.match(document["exported_at"])
    assert document["version"] == quarndb.__version__
    assert document["statistics"] == {"dimension": 3, "relationship_count": 5, "vector_count": 3}
    vector = document["vectors"]["a"]
    assert list(vector) == ["created_at", "embedding", "id", "metadata", "updated_at"]
    assert vector["id"] == "a"
    # Each element is the exact value of the stored 32-bit float, in a plain list.
    assert type(vector["embedding"]) is list
    assert vector["embedding"] == [0.25, -1.5, 3.0]
    assert document["vectors"]["b"]["embedding"][0] == float(np.float32(1e-30))
    assert document["vectors"]["b"]["metadata"] == {"limits": [None], "unmeasured": None}
    assert vector["metadata"] == METADATA
    assert list(vector["metadata"]) == sorted(METADATA)
    assert RECORD_TIME.match(vector["created_at"]) and RECORD_TIME.match(vector["updated_at"])
    relationship = document["relationships"][0]
    assert list(relationship) == ["created_at", "id", "metadata", "relationship_type",
                                  "source_id", "strength", "target_id", "updated_at"]
    assert [r["relationship_type"] for r in document["relationships"]] == [
        "Semantic", "Associative", "Temporal", "Causal", "Hierarchical"]
    assert relationship["strength"] == 0.800000011920929
    assert RECORD_TIME.match(relationship["created_at"])


def test_export_lists_vectors_by_the_bytes_of_their_identifiers():
    db = quarndb.QuarnDB(2)
    ids = ["b", "\U0001f600", "a", "\uffff", "Z", "aa", "\u00e9", "a\u00e9"]
    for vector_id in ids:
        db.add_vector(vector_id, f32(1, 2), {"own": vector_id})
    vectors = db.export_data()["vectors"]
    assert list(vectors) == sorted(ids, key=lambda i: i.encode())
    assert all(record["id"] == key and record["metadata"] == {"own": key}
               for key, record in vectors.items())


def test_export_of_an_empty_database():
    document = quarndb.QuarnDB(7).export_data()
    assert document["relationships"] == [] and document["vectors"] == {}
    assert document["statistics"] == {"dimension": 7, "relationship_count": 0, "vector_count": 0}


def without_times_and_relationship_ids(document):
    document = copy.deepcopy(document)
    del document["exported_at"]
    for vector in document["vectors"].values():
        del vector["created_at"], vector["updated_at"]
    for relationship in document["relationships"]:
        del relationship["created_at"], relationship["updated_at"], relationship["id"]
    return document


@pytest.mark.parametrize("config", [{"auto_normalize": False}, None])
def test_export_import_export_round_trip(config):
    source = populated(config)
    source.add_vector("diagonal", f32(1, 1, 0))  # its stored elements are not exact unit values
    first = source.export_data()
    target = quarndb.QuarnDB(None, config)
    assert target.import_data(first) is None
    second = target.export_data()
    assert target.get_statistics() == source.get_statistics()
    old_ids = {r["id"] for r in first["relationships"]}
    assert not old_ids & {r["id"] for r in second["relationships"]}
    # Embeddings come back bit for bit, also where the new database normalises them again.
    assert without_times_and_relationship_ids(first) == without_times_and_relationship_ids(second)
    # The relationship dictionaries of the other methods agree with the document.
    assert [r["strength"] for r in target.get_relationships("b")] == [0.33300000429153442,
                                                                       0.10000000149011612]


def test_import_into_the_exporting_database_fails_and_changes_nothing():
    db = populated({"auto_normalize": False})
    before = without_times_and_relationship_ids(db.export_data())
    with pytest.raises(RuntimeError) as error:
        db.import_data(db.export_data())
    assert re.fullmatch(r"Import failed: Invalid parameter: vector_id = Vector with ID '.+' "
                        r"already exists", str(error.value))
    assert without_times_and_relationship_ids(db.export_data()) == before


def relationship(source, target, type_name="Semantic", strength=0.5):
    return {"id": "r", "source_id": source, "target_id": target, "relationship_type": type_name,
            "strength": strength, "metadata": {}, "created_at": "2024-01-01T00:00:00Z",
            "updated_at": "2024-01-01T00:00:00Z"}


def vector(values):
    return {"id": "ignored", "embedding": values, "metadata": {"k": 1},
            "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z"}


def two_vectors_linked(embedding, strength):
    return {"vectors": {"a": vector([1.0, 2.0]), "b": vector(embedding)},
            "relationships": [relationship("a", "b", strength=strength)]}


NULL_AS_F32 = "Import failed: Serialization error: invalid type: null, expected f32"


class BadText:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("args, kwargs, exception, text", [
    (([],), {}, TypeError, "argument 'data': 'list' object cannot be converted to 'PyDict'"),
    ((None,), {}, TypeError, "argument 'data': 'NoneType' object cannot be converted to 'PyDict'"),
    ((), {}, TypeError, "QuarnDB.import_data() missing 1 required positional argument: 'data'"),
    (({}, {}), {}, TypeError,
     "QuarnDB.import_data() takes 1 positional arguments but 2 were given"),
    ((), {"document": {}}, TypeError,
     "QuarnDB.import_data() got an unexpected keyword argument 'document'"),
    # The conversion of the dict's contents raises without the argument prefix.
    (({"vectors": {1: vector([1.0])}, "relationships": []},), {}, TypeError,
     "'int' object cannot be converted to 'PyString'"),
    (({"vectors": {}, "relationships": [BadText()]},), {}, ValueError, "no text"),
    (({},), {}, RuntimeError,
     "Import failed: Invalid parameter: vectors = missing from import data"),
    (({"vectors": {}},), {}, RuntimeError,
     "Import failed: Invalid parameter: relationships = missing from import data"),
    (({"vectors": {"a": vector([1.0, 2.0])}, "relationships": [relationship("a", "b", "semantic")]},),
     {}, RuntimeError, "Import failed: Serialization error: unknown variant `semantic`, expected "
     "one of `Semantic`, `Hierarchical`, `Temporal`, `Causal`, `Associative`"),
    (({"vectors": {"a": 5}, "relationships": []},), {}, RuntimeError, "Import failed: "
     "Serialization error: invalid type: integer `5`, expected struct SerializableQuarnVector"),
    (({"vectors": {"a": vector([1.0, "x"])}, "relationships": []},), {}, RuntimeError,
     "Import failed: Serialization error: invalid type: string \"x\", expected f32"),
    # A non-finite number reaches the import as null, like any other value that is no number.
    ((two_vectors_linked([float("inf"), float("inf")], 0.5),), {}, RuntimeError, NULL_AS_F32),
    ((two_vectors_linked([float("nan"), 1.0], 0.5),), {}, RuntimeError, NULL_AS_F32),
    ((two_vectors_linked([1.0, float("-inf")], 0.5),), {}, RuntimeError, NULL_AS_F32),
    ((two_vectors_linked([1.0, 0.0], float("nan")),), {}, RuntimeError, NULL_AS_F32),
    ((two_vectors_linked([1.0, 0.0], np.float32("inf")),), {}, RuntimeError, NULL_AS_F32),
])
def test_import_errors_before_insertion_leave_the_database_unchanged(db, args, kwargs, exception,
                                                                     text):
    with pytest.raises(exception) as error:
        db.import_data(*args, **kwargs)
    assert type(error.value) is exception
    assert str(error.value) == text
    assert db.get_statistics() == {"vector_count": 0, "relationship_count": 0, "dimension": None}


def test_import_keeps_what_it_inserted_before_a_failing_record(db):
    data = {"vectors": {"a": vector([3.0, 4.0]), "b": vector([1.0, 0.0])},
            "relationships": [relationship("a", "b"), relationship("b", "b")]}
    with pytest.raises(RuntimeError) as error:
        db.import_data(data)
    assert str(error.value) == (
        "Import failed: Validation error: Self-referencing relationship: b")
    assert db.get_statistics() == {"vector_count": 2, "relationship_count": 1, "dimension": 2}


def test_import_by_keyword_takes_member_names_and_accepts_dangling_relationships(db):
    assert db.import_data(data={"vectors": {"a": vector([3.0, 4.0])},
                                "relationships": [relationship("x", "y", "Causal", 1)],
                                "ignored": object()}) is None
    assert db.list_vectors() == ["a"]
    assert db.get_vector("a")["embedding"].tolist() == pytest.approx([0.6, 0.8])
    assert db.get_vector("a")["metadata"] == {"k": 1}
    (imported,) = db.get_relationships("x")
    assert (imported["target_id"], imported["relationship_type"], imported["strength"]) == (
        "y", "causal", 1.0)
    # Relationship identifiers and every timestamp are new.
    assert imported["id"] != "r" and imported["created_at"] != "2024-01-01T00:00:00+00:00"
    assert db.get_vector("a")["created_at"] != "2024-01-01T00:00:00+00:00"
