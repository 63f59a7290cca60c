"""SearchParams, SearchResult and RelationshipType."""
import gc
import math
import sys

import numpy as np
import pytest

import quarndb
from conftest import f32
from quarndb import RelationshipType, SearchParams, SearchResult

FIELDS = ["top_k", "include_relationships", "max_hops", "similarity_threshold",
          "relationship_weight", "relationship_types"]


def read(params):
    return {name: getattr(params, name) for name in FIELDS}


def absent_but(**given):
    return {name: given.get(name) for name in FIELDS}


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, absent_but()),
    ((None,) * 6, {}, absent_but()),
    ((5, False, 3, 0.5, 0.25, ["semantic"]), {},
     dict(zip(FIELDS, [5, False, 3, 0.5, 0.25, ["semantic"]]))),
    # Nothing is validated when stored: search rejects a top_k of 0, not the constructor.
    ((), {"top_k": 0}, absent_but(top_k=0)),
    ((), {"top_k": True, "max_hops": np.uint8(7)}, absent_but(top_k=1, max_hops=7)),
    ((), {"top_k": 2**64 - 1}, absent_but(top_k=2**64 - 1)),
    # Floats are narrowed to 32 bits and read back widened exactly; no range check.
    ((), {"similarity_threshold": 0.1}, absent_but(similarity_threshold=0.10000000149011612)),
    ((), {"similarity_threshold": 1e300, "relationship_weight": -1e300},
     absent_but(similarity_threshold=math.inf, relationship_weight=-math.inf)),
    ((), {"relationship_weight": 7}, absent_but(relationship_weight=7.0)),
    # Type names are stored unparsed: case, unknown names and duplicates stay as given.
    ((), {"relationship_types": ("causal", "CAUSAL", "nonsense", "causal")},
     absent_but(relationship_types=["causal", "CAUSAL", "nonsense", "causal"])),
    ((), {"relationship_types": []}, absent_but(relationship_types=[])),
])
def test_constructor_stores_values_as_given(args, kwargs, expected):
    params = SearchParams(*args, **kwargs)
    assert read(params) == expected
    for name in ["similarity_threshold", "relationship_weight"]:
        assert type(getattr(params, name)) in (float, type(None))


def test_nan_is_stored():
    params = SearchParams(relationship_weight=float("nan"), similarity_threshold=float("nan"))
    assert math.isnan(params.relationship_weight) and math.isnan(params.similarity_threshold)


class Negative:
    def __index__(self):
        return -1


@pytest.mark.parametrize("kwargs, exception, text", [
    ({"top_k": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"max_hops": 2**64}, OverflowError, None),
    ({"top_k": Negative()}, OverflowError, "can't convert negative int to unsigned"),
    ({"top_k": 2.0}, TypeError, "argument 'top_k': 'float' object cannot be interpreted as an "
     "integer"),
    ({"include_relationships": 1}, TypeError,
     "argument 'include_relationships': 'int' object cannot be converted to 'PyBool'"),
    ({"similarity_threshold": "0.5"}, TypeError,
     "argument 'similarity_threshold': must be real number, not str"),
    ({"relationship_types": "semantic"}, TypeError,
     "argument 'relationship_types': Can't extract `str` to `Vec`"),
    ({"relationship_types": {"semantic"}}, TypeError,
     "argument 'relationship_types': 'set' object cannot be converted to 'Sequence'"),
    ({"relationship_types": ["semantic", 1]}, TypeError,
     "argument 'relationship_types': 'int' object cannot be converted to 'PyString'"),
    # The first failing argument in parameter order decides.
    ({"relationship_types": "x", "include_relationships": 1}, TypeError,
     "argument 'include_relationships': 'int' object cannot be converted to 'PyBool'"),
    ({"include_relationships": 1, "top_k": -1}, OverflowError, None),
])
def test_constructor_conversion_errors(kwargs, exception, text):
    with pytest.raises(exception) as error:
        SearchParams(**kwargs)
    assert type(error.value) is exception
    if text is not None:
        assert str(error.value) == text
    if exception is not TypeError:
        assert not str(error.value).startswith("argument ")


@pytest.mark.parametrize("args, kwargs, text", [
    ((1, 2, 3, 4, 5, 6, 7), {},
     "SearchParams.__new__() takes from 0 to 6 positional arguments but 7 were given"),
    ((), {"k": 1}, "SearchParams.__new__() got an unexpected keyword argument 'k'"),
    ((1,), {"top_k": 1}, "SearchParams.__new__() got multiple values for argument 'top_k'"),
])
def test_constructor_call_shape_errors(args, kwargs, text):
    with pytest.raises(TypeError) as error:
        SearchParams(*args, **kwargs)
    assert str(error.value) == text


@pytest.mark.parametrize("name, value, expected", [
    ("top_k", 7, 7),
    ("top_k", True, 1),
    ("include_relationships", False, False),
    ("max_hops", np.int64(4), 4),
    ("similarity_threshold", 0.1, 0.10000000149011612),
    ("relationship_weight", 1e300, math.inf),
    ("relationship_types", ("a", "B"), ["a", "B"]),
    ("relationship_types", [], []),
])
def test_setters_convert_and_none_clears(name, value, expected):
    params = SearchParams()
    setattr(params, name, value)
    assert getattr(params, name) == expected
    setattr(params, name, None)
    assert getattr(params, name) is None


@pytest.mark.parametrize("name, value, exception, text", [
    # No argument prefix in a setter.
    ("include_relationships", 1, TypeError, "'int' object cannot be converted to 'PyBool'"),
    ("top_k", -1, OverflowError, "can't convert negative int to unsigned"),
    ("max_hops", 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ("similarity_threshold", "x", TypeError, "must be real number, not str"),
    ("relationship_weight", [], TypeError, "must be real number, not list"),
    ("relationship_types", "semantic", TypeError, "Can't extract `str` to `Vec`"),
    ("relationship_types", ["a", None], TypeError,
     "'NoneType' object cannot be converted to 'PyString'"),
])
def test_failed_setter_raises_unprefixed_and_keeps_the_old_value(name, value, exception, text):
    params = SearchParams(5, True, 3, 0.5, 0.25, ["causal"])
    before = read(params)
    with pytest.raises(exception) as error:
        setattr(params, name, value)
    assert type(error.value) is exception
    assert str(error.value) == text
    assert read(params) == before


@pytest.mark.parametrize("name", FIELDS)
def test_attributes_cannot_be_deleted(name):
    params = SearchParams(5, True, 3, 0.5, 0.25, ["causal"])
    before = read(params)
    with pytest.raises(AttributeError) as error:
        delattr(params, name)
    assert str(error.value) == "can't delete attribute"
    assert read(params) == before


def test_relationship_types_getter_returns_a_new_copy():
    params = SearchParams(relationship_types=["semantic"])
    first = params.relationship_types
    first.append("causal")
    assert params.relationship_types == ["semantic"]
    assert params.relationship_types is not params.relationship_types


def test_setter_converts_before_it_touches_the_object():
    # Caller code run by the conversion reads the attribute being set: it sees the old value and
    # meets no borrow, since the object is taken only to store the converted value.
    params = SearchParams(top_k=3, relationship_types=["old"])
    seen = []

    class Peeking:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            seen.append(params.relationship_types)
            return "new"

    class PeekingIndex:
        def __index__(self):
            seen.append(params.top_k)
            return 9

    params.relationship_types = Peeking()
    params.top_k = PeekingIndex()
    assert seen == [["old"], 3]
    assert (params.relationship_types, params.top_k) == (["new"], 9)


@pytest.fixture
def finalizer_assigning(request):
    """Makes a cycle whose finalizer assigns params.top_k, and arranges for the next allocation
    of a tracked object to collect it; returns the list of errors the finalizer meets."""
    errors = []
    thresholds = gc.get_threshold()
    request.addfinalizer(lambda: (gc.set_threshold(*thresholds), gc.enable()))

    def arm(params):
        class Cycle:
            def __del__(self):
                try:
                    params.top_k = 99
                except RuntimeError as error:
                    errors.append(str(error))

        gc.collect()
        gc.disable()
        cycle = Cycle()
        cycle.self = cycle
        del cycle
        gc.set_threshold(1)
        gc.enable()
    return arm, errors


# From 3.12 on a collection waits for the next bytecode boundary, so no finalizer can run while a
# getter or a search holds the object.
needs_collection_inside_calls = pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="collections run only between bytecodes")


@needs_collection_inside_calls
def test_setter_in_a_finalizer_during_a_getter_finds_the_object_borrowed(finalizer_assigning):
    arm, errors = finalizer_assigning
    params = SearchParams(top_k=1, relationship_types=["semantic"])
    arm(params)
    value = params.relationship_types  # allocates a list, which collects the cycle
    gc.enable()
    assert value == ["semantic"]
    assert errors == ["Already borrowed"]
    assert params.top_k == 1


@needs_collection_inside_calls
def test_search_holds_its_params_for_the_whole_call(finalizer_assigning):
    arm, errors = finalizer_assigning
    db = quarndb.QuarnDB(2)
    db.add_vector("a", f32(1, 0))
    params, query = SearchParams(top_k=1), f32(1, 0)
    arm(params)
    results = db.search(query, params)  # the result list's allocation collects the cycle
    gc.enable()
    assert [r.vector_id for r in results] == ["a"]
    assert errors == ["Already borrowed"]
    params.top_k = 5  # released again
    assert params.top_k == 5


def test_search_params_compare_by_identity():
    first = SearchParams()
    assert first != SearchParams() and first == first


def search_result():
    db = quarndb.QuarnDB(2)
    db.add_vector("doc-1", f32(1, 0))
    (result,) = db.search(f32(1, 1))
    return result


def test_search_result_attributes():
    result = search_result()
    assert result.vector_id == "doc-1" and type(result.vector_id) is str
    assert result.similarity_score == np.float32(np.sqrt(0.5))
    assert result.combined_score == np.float32(result.similarity_score) * np.float32(0.7)
    assert type(result.similarity_score) is float and type(result.combined_score) is float
    assert (result.source, result.hop_count) == ("direct", 0)


@pytest.mark.parametrize("name", ["vector_id", "similarity_score", "combined_score", "source",
                                  "hop_count"])
def test_search_result_is_read_only(name):
    result = search_result()
    before = getattr(result, name)
    with pytest.raises(AttributeError):
        setattr(result, name, before)
    with pytest.raises(AttributeError):
        delattr(result, name)
    assert getattr(result, name) == before


TYPE_NAMES = ["semantic", "hierarchical", "temporal", "causal", "associative"]


def test_relationship_type_constants_in_order():
    constants = [name for name in vars(RelationshipType) if name.isupper()]
    assert constants == [name.upper() for name in TYPE_NAMES]
    for name in TYPE_NAMES:
        value = getattr(RelationshipType, name.upper())
        assert value == name and type(value) is str
        # One str object, made once with the class.
        assert value is getattr(RelationshipType, name.upper())


def test_relationship_type_all():
    first = RelationshipType.all()
    assert first == TYPE_NAMES
    first.append("x")
    assert RelationshipType.all() == TYPE_NAMES
    assert RelationshipType.all() is not RelationshipType.all()
    assert RelationshipType.all.__text_signature__ == "()"
    with pytest.raises(TypeError):
        RelationshipType.all(1)
    assert len(RelationshipType.all()) == quarndb.RELATIONSHIP_TYPES
