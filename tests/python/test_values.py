"""Conversions between Python values and metadata: what a metadata dict reads back as."""
import datetime
import math
import re
import struct
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import quarndb
from conftest import f32


def round_trip(metadata):
    db = quarndb.QuarnDB()
    db.add_vector("v", f32(1, 2), metadata)
    return db.get_vector("v")["metadata"]


def round_trip_value(value):
    return round_trip({"k": value})["k"]


def nested_lists(depth):
    value = 0
    for _ in range(depth):
        value = [value]
    return value


class Text:
    """An object known only by its str() text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class FailingIndex:
    def __index__(self):
        raise ValueError("no index")

    def __str__(self):
        return "by text"


class Key(str):
    """A str key that never equals another key, so a dict can hold the same text twice."""

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        return self is other


def test_documented_example_round_trips():
    metadata = {"n": 1, "f": 1.5, "b": True, "s": "x", "l": [1, None], "d": {"z": 1, "a": 2}}
    back = round_trip(metadata)
    assert back == metadata
    assert list(back["d"]) == ["a", "z"]
    assert back["b"] is True and type(back["n"]) is int


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (False, False),
    (-5, -5),
    (0, 0),
    (2**63 - 1, 2**63 - 1),
    (-2**63, -2**63),
    # Up to 2**64 - 1 integers are kept exactly; beyond, the nearest double, then the text.
    (2**63, 2**63),
    (2**64 - 1, 2**64 - 1),
    (np.uint64(2**64 - 1), 2**64 - 1),
    (2**64, 1.8446744073709552e19),
    (-2**63 - 1, -9.223372036854776e18),
    (10**400, "1" + "0" * 400),
    (0.1, 0.1),
    # JSON has no NaN or infinity: they become null, never a number that looks measured.
    (float("nan"), None),
    (float("inf"), None),
    (float("-inf"), None),
    (np.float32("nan"), None),
    (np.float64("-inf"), None),
    (Decimal("NaN"), None),
    ([1.5, float("nan")], [1.5, None]),
    ({"x": float("inf")}, {"x": None}),
    (np.int64(5), 5),
    (np.float32(0.5), 0.5),
    (Decimal("1.5"), 1.5),
    (Fraction(1, 4), 0.25),
    (type("I", (int,), {})(7), 7),
    ((1, 2), "(1, 2)"),
    ({1, 2}, "{1, 2}"),
    (b"ab", "b'ab'"),
    (datetime.datetime(2024, 5, 1, 10, 0, 0), "2024-05-01 10:00:00"),
    (Text("plain"), "plain"),
    (FailingIndex(), "by text"),
    ("text", "text"),
    ("", ""),
    (type("S", (str,), {})("sub"), "sub"),
    ([1, "a", [None, (1,)]], [1, "a", [None, "(1,)"]]),
    (type("L", (list,), {})([1, 2]), [1, 2]),
    ({"b": {"y": 1, "x": [True]}, "a": 0}, {"a": 0, "b": {"x": [True], "y": 1}}),
    (type("D", (dict,), {})(k=1), {"k": 1}),
])
def test_values_read_back_as(value, expected):
    back = round_trip_value(value)
    assert back == expected
    assert type(back) is type(expected)


def hostile(base, **members):
    """An instance-maker for a subclass of `base` with the given dunder methods."""
    return type(f"Hostile{base.__name__.title()}", (base,), members)


def fail(self, *args):
    raise ValueError("hostile")


# Exact floats, ints, bools and strs are converted without probing; subclasses of them, whose
# dunder methods may say anything, still take every probe in order and read back as they always
# did: __index__ first, __float__ only where the type has no float value of its own, then the text.
EXACT_AND_HOSTILE = [
    (2.5, 2.5),
    (-0.0, -0.0),
    (1e308, 1e308),
    (float("nan"), None),
    (float("-inf"), None),
    (7, 7),
    (-7, -7),
    (2**64 - 1, 2**64 - 1),
    (-2**63, -2**63),
    (2**64, 1.8446744073709552e19),
    (-10**400, "-1" + "0" * 400),
    (True, True),
    (False, False),
    ("text", "text"),
    ("", ""),
    (hostile(float, __index__=lambda self: 7)(2.5), 7),
    (hostile(float, __index__=fail, __float__=fail, __str__=fail)(2.5), 2.5),
    (hostile(float, __index__=lambda self: 2**70)(2.5), 2.5),
    (hostile(float, __float__=lambda self: 9.0, __str__=lambda self: "s")(float("inf")), None),
    (hostile(int, __index__=lambda self: 99, __float__=fail, __str__=fail)(5), 5),
    (hostile(int, __float__=lambda self: 0.5)(2**64), 0.5),
    (hostile(int, __float__=fail, __str__=lambda self: "by text")(2**64), "by text"),
    (hostile(int, __bool__=fail, __eq__=fail, __hash__=fail)(1), 1),
    (hostile(str, __index__=lambda self: 3)("s"), 3),
    (hostile(str, __float__=lambda self: 2.0)("s"), 2.0),
    (hostile(str, __index__=fail, __float__=fail, __str__=lambda self: "other")("own"), "own"),
]


# Numbered, since naming a case would call the very methods that fail.
@pytest.mark.parametrize("value, expected", EXACT_AND_HOSTILE, ids=range(len(EXACT_AND_HOSTILE)))
def test_exact_types_and_hostile_subclasses_read_back_as(value, expected):
    back = round_trip_value(value)
    assert type(back) is type(expected)
    if isinstance(expected, float):
        assert math.copysign(1.0, back) == math.copysign(1.0, expected)
    assert back == expected
    # The same through an import, which converts every value of the document the same way.
    db = quarndb.QuarnDB()
    db.import_data({"vectors": {"v": {"id": "v", "embedding": [1.0, 2.0], "metadata": {"k": value},
                                      "created_at": "2024-01-01T00:00:00Z",
                                      "updated_at": "2024-01-01T00:00:00Z"}},
                    "relationships": []})
    again = db.get_vector("v")["metadata"]["k"]
    assert type(again) is type(back) and again == back


def test_metadata_keeps_the_key_of_a_non_finite_value():
    assert round_trip({"score": float("nan"), "n": 0}) == {"score": None, "n": 0}


def raising(exception):
    def method(self):
        raise exception
    return method


def probed(index=None, to_float=None):
    """A value whose __index__ and __float__ raise the given exceptions (or do not exist)."""
    members = {"__str__": lambda self: "by text"}
    if index is not None:
        members["__index__"] = raising(index)
    if to_float is not None:
        members["__float__"] = raising(to_float)
    return type("Probed", (), members)()


class OwnError(Exception):
    pass


class OwnMemoryError(MemoryError):
    pass


class OwnBaseException(BaseException):
    pass


# Ordinary failures of a numeric conversion mean "not a number": the next probe tries.
@pytest.mark.parametrize("value", [
    probed(index=ValueError("x"), to_float=ValueError("x")),
    probed(index=TypeError("x"), to_float=OverflowError("x")),
    probed(index=OwnError("x"), to_float=ZeroDivisionError("x")),
    probed(index=ArithmeticError("x")),
    probed(to_float=LookupError("x")),
])
def test_ordinary_probe_failures_fall_through_to_text(value):
    assert round_trip_value(value) == "by text"


# Anything else is the caller's own failure: it propagates unchanged and nothing is stored.
@pytest.mark.parametrize("exception", [
    KeyboardInterrupt, SystemExit, MemoryError, OwnMemoryError, GeneratorExit, OwnBaseException])
@pytest.mark.parametrize("place", ["index", "to_float"])
def test_other_probe_failures_propagate_and_store_nothing(db, exception, place):
    raised = exception("from the probe")
    value = probed(**{place: raised})
    with pytest.raises(exception) as error:
        db.add_vector("v", f32(1, 2), {"a": 1, "b": [value]})
    assert error.value is raised
    assert db.vector_count() == 0
    db.add_vector("v", f32(1, 2), {"kept": True})
    with pytest.raises(exception):
        db.update_vector_metadata("v", {"b": value})
    with pytest.raises(exception):
        db.import_data({"vectors": {"w": value}, "relationships": []})
    assert db.list_vectors() == ["v"] and db.get_vector("v")["metadata"] == {"kept": True}


def test_negative_zero_stays_negative():
    assert math.copysign(1.0, round_trip_value(-0.0)) == -1.0


def test_integers_stay_integers_and_bools_stay_bools():
    back = round_trip({"t": True, "one": 1, "list": [True, 1, 1.0]})
    assert back["t"] is True and type(back["one"]) is int
    assert [type(item) for item in back["list"]] == [bool, int, float]


def test_nested_dicts_come_back_sorted():
    back = round_trip({"outer": {"b": 1, "a": {"d": 1, "c": 2}, "\u00e9": 0, "B": 0}})
    assert list(back["outer"]) == ["B", "a", "b", "\u00e9"]
    assert list(back["outer"]["a"]) == ["c", "d"]
    # Code point order (UTF-8 bytes), not UTF-16 order; a prefix sorts before its extensions.
    back = round_trip({"k": {"\U0001f600": 0, "\uffff": 0, "ab": 0, "a": 0}})
    assert list(back["k"]) == ["a", "ab", "\uffff", "\U0001f600"]


def test_later_key_with_the_same_text_wins():
    assert round_trip({"a": 1, Key("a"): 2}) == {"a": 2}


class StrRaises:
    def __str__(self):
        raise ValueError("no text")


class StrSurrogate:
    def __str__(self):
        return "\udc80"


@pytest.mark.parametrize("metadata, exception, text", [
    ({1: "a"}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"a": {None: 1}}, TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    ({"a": [1, {(1,): 2}]}, TypeError, "'tuple' object cannot be converted to 'PyString'"),
    ({"a": StrRaises()}, ValueError, "no text"),
    ({"a": "\ud800"}, UnicodeEncodeError, None),
    ({"\ud800": 1}, UnicodeEncodeError, None),
    ({"a": StrSurrogate()}, UnicodeEncodeError, None),
    # The first failing entry in the dict's own order decides.
    ({"z": StrRaises(), 1: 2}, ValueError, "no text"),
    ({1: 2, "z": StrRaises()}, TypeError, "'int' object cannot be converted to 'PyString'"),
])
def test_metadata_errors_have_no_argument_prefix(db, metadata, exception, text):
    with pytest.raises(exception) as error:
        db.add_vector("v", f32(1, 2), metadata)
    assert type(error.value) is exception
    if text is not None:
        assert str(error.value) == text
    assert db.vector_count() == 0 and db.dimension() is None


def test_self_containing_values_raise_recursion_error(db):
    looped_list = []
    looped_list.append(looped_list)
    looped_dict = {}
    looped_dict["self"] = looped_dict
    indirect = {"a": [{}]}
    indirect["a"][0]["back"] = indirect
    for metadata in ({"l": looped_list}, looped_dict, indirect):
        with pytest.raises(RecursionError):
            db.add_vector("v", f32(1, 2), metadata)
    assert db.vector_count() == 0


def test_nesting_limit():
    # The metadata dict is the first level; 255 lists inside it are accepted.
    assert round_trip_value(nested_lists(255)) == nested_lists(255)
    with pytest.raises(RecursionError):
        round_trip_value(nested_lists(256))
    with pytest.raises(RecursionError):
        round_trip_value(nested_lists(100_000))


def test_dict_growing_during_conversion(db):
    metadata = {}

    class Grows:
        def __str__(self):
            metadata["new"] = 1
            return "x"

    metadata["a"] = Grows()
    metadata["b"] = 1
    with pytest.raises(RuntimeError) as error:
        db.add_vector("v", f32(1, 2), metadata)
    assert str(error.value) == "dictionary changed size during iteration"
    assert db.vector_count() == 0


def test_dict_shrinking_during_conversion_of_its_last_value(db):
    metadata = {}

    class Shrinks:
        def __str__(self):
            del metadata["a"]
            return "x"

    metadata["a"] = 1
    metadata["b"] = Shrinks()
    with pytest.raises(RuntimeError) as error:
        db.add_vector("v", f32(1, 2), metadata)
    assert str(error.value) == "dictionary changed size during iteration"


def test_dict_keys_replaced_during_conversion(db):
    metadata = {}

    class Replaces:
        def __str__(self):
            del metadata["a"]
            metadata["b"] = "late"
            return "x"

    metadata["a"] = Replaces()
    with pytest.raises(RuntimeError) as error:
        db.add_vector("v", f32(1, 2), metadata)
    assert str(error.value) == "dictionary keys changed during iteration"


def test_list_changing_during_conversion():
    items = []

    class Appends:
        def __str__(self):
            items.append("late")
            return "appender"

    items.extend([Appends(), "b"])
    assert round_trip_value(items) == ["appender", "b"]

    class Clears:
        def __str__(self):
            items.clear()
            return "clearer"

    items[:] = [Clears(), "b", "c"]
    assert round_trip_value(items) == ["clearer"]


def test_returned_metadata_is_new_on_every_read(db4):
    first = db4.get_vector("a")["metadata"]
    first["k"] = 2
    first["extra"] = []
    assert db4.get_vector("a")["metadata"] == {"k": 1}


def test_metadata_given_is_not_kept(db):
    metadata = {"tags": ["x"]}
    db.add_vector("v", f32(1, 2), metadata)
    metadata["tags"].append("y")
    assert db.get_vector("v")["metadata"] == {"tags": ["x"]}


TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def test_timestamps_are_rfc3339_utc(db4):
    vector = db4.get_vector("a")
    for key in ("created_at", "updated_at"):
        assert TIMESTAMP.match(vector[key]), vector[key]
        written = datetime.datetime.fromisoformat(vector[key][:19]).replace(
            tzinfo=datetime.timezone.utc)
        assert abs(datetime.datetime.now(datetime.timezone.utc) - written).total_seconds() < 60


def same_kinds(a, b):
    """True when both values have the same types, float bits and key order all the way down
    (== takes 1 for 1.0, 0.0 for -0.0 and ignores the order of dict keys)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_kinds(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_kinds(a[k], b[k]) for k in a)
    return a == b


def sorted_dicts(value):
    """The value as it reads back: every dict's keys in byte-wise order of their UTF-8 text."""
    if isinstance(value, list):
        return [sorted_dicts(v) for v in value]
    if isinstance(value, dict):
        return {k: sorted_dicts(value[k]) for k in sorted(value, key=lambda k: k.encode())}
    return value


STORED_VALUES = [
    0, 1, 127, 128, 2**31 - 1, 2**31, 2**32, 2**63 - 1, 2**63, 2**64 - 1,
    -1, -128, -129, -2**31, -2**63 + 1, -2**63,
    0.0, -0.0, 1.0, 5e-324, -5e-324 * 3, 2.2250738585072014e-308, 1e300, -1e300,
    1.7976931348623157e308,
    "", "café ☕ 日本語 🎉", "x" * 70_000, True, False, None,
    [], {}, [[], {}, None, 1, 1.0, "1"],
    {"b": 1, "a": {"z": 1, "é": 2, "": 3, "Z": 4}},
    nested_lists(255),  # the deepest a metadata dict may hold
]


@pytest.mark.parametrize("value", STORED_VALUES, ids=range(len(STORED_VALUES)))
def test_values_keep_kind_and_order_through_every_path(value):
    metadata = {"value": value, "": value, "ключ " * 40: "long non-ASCII key", "a": 1}
    expected = sorted_dicts(metadata)
    db = quarndb.QuarnDB()
    db.add_vector("v", f32(1, 2), metadata)
    assert same_kinds(db.get_vector("v")["metadata"], expected)
    db.update_vector_metadata("v", {"first": 1})
    db.update_vector_metadata("v", metadata)
    assert same_kinds(db.get_vector("v")["metadata"], expected)
    document = db.export_data()
    assert same_kinds(document["vectors"]["v"]["metadata"], expected)
    imported = quarndb.QuarnDB()
    imported.import_data(document)
    assert same_kinds(imported.get_vector("v")["metadata"], expected)
    assert same_kinds(imported.export_data()["vectors"]["v"]["metadata"], expected)


def test_metadata_packed_while_another_is_being_packed():
    # A value's str() that stores other metadata runs while the outer dict is half packed.
    db = quarndb.QuarnDB()

    class StoresAnother:
        def __str__(self):
            db.add_vector("inner", f32(1, 2), {"z": [1, {"y": "inner"}], "a": -1})
            return "outer text"

    db.add_vector("outer", f32(1, 2), {"b": StoresAnother(), "a": [2.5, {"k": "v"}], "c": "x"})
    assert same_kinds(db.get_vector("inner")["metadata"], {"a": -1, "z": [1, {"y": "inner"}]})
    assert same_kinds(db.get_vector("outer")["metadata"],
                      {"a": [2.5, {"k": "v"}], "b": "outer text", "c": "x"})
