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


def vector_list(values):
    record = vector(values)
    return [record[f] for f in ("id", "embedding", "metadata", "created_at", "updated_at")]


def relationship_list(**changes):
    record = dict(relationship("a", "b"), **changes)
    return [record[f] for f in ("id", "source_id", "target_id", "relationship_type", "strength",
                                "metadata", "created_at", "updated_at")]


def without(record, *members):
    return {k: v for k, v in record.items() if k not in members}


class Record(dict):
    """A dict subclass: read as the JSON object it converts to."""


UNIT = "Import failed: Serialization error: "


def vec_doc(record):
    return {"vectors": {"v": record}, "relationships": []}


def rel_doc(record):
    return {"vectors": {}, "relationships": [record]}


# Each malformed record is refused with the reader's message for it, whatever form the dict holds
# it in: the reading of a document and of the dict handed to import_data are one set of rules.
@pytest.mark.parametrize("data, message", [
    ({"vectors": [1], "relationships": []}, "invalid type: sequence, expected a map"),
    ({"vectors": {}, "relationships": {}}, "invalid type: map, expected a sequence"),
    (vec_doc(True), "invalid type: boolean `true`, expected struct SerializableQuarnVector"),
    (vec_doc((1, 2)), "invalid type: string \"(1, 2)\", expected struct SerializableQuarnVector"),
    (rel_doc(None), "invalid type: null, expected struct QuarnRelationship"),
    (vec_doc(without(vector([1.0]), "created_at")), "missing field `created_at`"),
    (rel_doc(without(relationship("a", "b"), "updated_at", "target_id")),
     "missing field `target_id`"),
    (vec_doc(vector_list([1.0])[:3]),
     "invalid length 3, expected struct SerializableQuarnVector with 5 elements"),
    (vec_doc([]), "invalid length 0, expected struct SerializableQuarnVector with 5 elements"),
    (rel_doc(relationship_list()[:7]),
     "invalid length 7, expected struct QuarnRelationship with 8 elements"),
    (vec_doc(vector_list([1.0]) + [None]), "invalid length 6, expected fewer elements in array"),
    (rel_doc(relationship_list() + [1]), "invalid length 9, expected fewer elements in array"),
    # A bad element is met before the excess length.
    (vec_doc([1, "x", {}, "", ""] + [0]), "invalid type: integer `1`, expected a string"),
    (vec_doc(dict(vector([1.0]), embedding="x")), "invalid type: string \"x\", expected a sequence"),
    (vec_doc(dict(vector([1.0]), embedding=(1.0,))),
     "invalid type: string \"(1.0,)\", expected a sequence"),
    (vec_doc(dict(vector([1.0]), embedding=[[1.0]])), "invalid type: sequence, expected f32"),
    (vec_doc(dict(vector([1.0]), metadata=[])), "invalid type: sequence, expected a map"),
    (rel_doc(dict(relationship("a", "b"), metadata=1.5)),
     "invalid type: floating point `1.5`, expected a map"),
    (rel_doc(dict(relationship("a", "b"), source_id=None)), "invalid type: null, expected a string"),
    (rel_doc(dict(relationship("a", "b"), strength=True)),
     "invalid type: boolean `true`, expected f32"),
    (vec_doc(dict(vector([1.0]), created_at=5)),
     "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"),
    (vec_doc(dict(vector([1.0]), updated_at="yesterday")), "input contains invalid characters"),
    (rel_doc(dict(relationship("a", "b"), created_at="2024-03-01")), "premature end of input"),
    (rel_doc(dict(relationship("a", "b"), relationship_type=3)),
     "invalid type: integer `3`, expected string or map"),
    (rel_doc(dict(relationship("a", "b"), relationship_type={})),
     "invalid value: map, expected map with a single key"),
    (rel_doc(dict(relationship("a", "b"), relationship_type={"Semantic": 1})),
     "invalid type: integer `1`, expected unit"),
    (rel_doc(dict(relationship("a", "b"), relationship_type={"Friend": None})),
     "unknown variant `Friend`, expected one of `Semantic`, `Hierarchical`, `Temporal`, "
     "`Causal`, `Associative`"),
    # Object members in name order ("metadata" before "relationship_type"), array elements in
    # declaration order, records of "vectors" in name order, relationships in list order.
    (rel_doc(dict(relationship("a", "b"), relationship_type=3, metadata=4)),
     "invalid type: integer `4`, expected a map"),
    (rel_doc(relationship_list(relationship_type=3, metadata=4)),
     "invalid type: integer `3`, expected string or map"),
    (vec_doc(dict(without(vector([1.0]), "created_at"), updated_at=1)),
     "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"),
    ({"vectors": {"b": dict(vector([1.0]), id=2), "a": dict(vector([1.0]), id=1)},
      "relationships": []}, "invalid type: integer `1`, expected a string"),
    ({"vectors": {}, "relationships": [dict(relationship("a", "b"), strength="s"),
                                       dict(relationship("a", "b"), source_id=9)]},
     "invalid type: string \"s\", expected f32"),
    # A malformed vector stops the reading before the relationships are looked at.
    ({"vectors": {"a": 1}}, "invalid type: integer `1`, expected struct SerializableQuarnVector"),
    # Records held by dict subclasses are read from the objects they convert to.
    (vec_doc(Record(dict(vector([1.0]), id=7))), "invalid type: integer `7`, expected a string"),
    ({"vectors": Record(v=5), "relationships": []},
     "invalid type: integer `5`, expected struct SerializableQuarnVector"),
])
def test_import_refuses_each_malformed_record_with_its_message(db, data, message):
    with pytest.raises(RuntimeError) as error:
        db.import_data(data)
    assert str(error.value) == UNIT + message
    assert db.get_statistics() == {"vector_count": 0, "relationship_count": 0, "dimension": None}


def test_import_reads_every_form_a_document_may_take(db):
    data = {"vectors": {"a": vector_list([3.0, 4.0]), "b": Record(vector([1.0, 0.0])),
                        "c": dict(vector([0, 2**64 - 1]), extra=[{1, 2}])},
            "relationships": [relationship_list(relationship_type={"Causal": None}, strength=1),
                              Record(relationship("b", "a", strength=np.float32(0.25)))],
            "statistics": {"vector_count": 99}}
    assert db.import_data(data) is None
    assert sorted(db.list_vectors()) == ["a", "b", "c"]
    assert db.get_vector("c")["embedding"].tolist() == [0.0, 1.0]
    (ab,) = db.get_relationships("a")
    assert (ab["target_id"], ab["relationship_type"], ab["strength"]) == ("b", "causal", 1.0)
    (ba,) = db.get_relationships("b")
    assert (ba["relationship_type"], ba["strength"]) == ("semantic", 0.25)


def nested(depth):
    """A metadata dict whose lists and dicts nest `depth` levels, the dict itself counted."""
    value = []
    for _ in range(depth - 2):
        value = [value]
    return {"k": value}


# One depth limit for every way metadata comes in: what add_vector refuses, import refuses with
# the same error, and what it takes, an export of it imports again.
def test_metadata_depth_limit_is_the_same_for_every_way_in():
    db = quarndb.QuarnDB(2)
    db.add_vector("deepest", f32(1, 0), nested(256))
    with pytest.raises(RecursionError) as added:
        db.add_vector("deeper", f32(1, 0), nested(257))
    with pytest.raises(RecursionError) as updated:
        db.update_vector_metadata("deepest", nested(257))
    copy = quarndb.QuarnDB(2)
    assert copy.import_data(db.export_data()) is None
    assert copy.get_vector("deepest")["metadata"] == nested(256)
    with pytest.raises(RecursionError) as imported:
        copy.import_data(vec_doc(dict(vector([1.0, 0.0]), metadata=nested(257))))
    with pytest.raises(RecursionError) as related:
        copy.import_data(rel_doc(dict(relationship("x", "y"), metadata=nested(257))))
    assert str(imported.value) == str(related.value) == str(added.value) == str(updated.value)
    assert copy.list_vectors() == ["deepest"] and copy.relationship_count() == 0
