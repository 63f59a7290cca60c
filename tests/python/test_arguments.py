"""Binding call arguments to parameters, the argument kinds, and the argument-name prefix.

Methods of QuarnDB show the binding texts as users meet them; quarndb_argument_probe (a test-only
module built from the same binder) runs each argument kind on a single parameter named "value".
"""
import numpy as np
import pytest

import quarndb
import quarndb_argument_probe as probe
from conftest import Chained, f32

E = f32(1, 2)


@pytest.mark.parametrize("call, text", [
    (lambda db: db.get_vector(),
     "QuarnDB.get_vector() missing 1 required positional argument: 'vector_id'"),
    (lambda db: db.get_vector("a", "b"),
     "QuarnDB.get_vector() takes 1 positional arguments but 2 were given"),
    (lambda db: db.add_vector(),
     "QuarnDB.add_vector() missing 2 required positional arguments: 'vector_id' and 'embedding'"),
    (lambda db: db.add_vector(embedding=E),
     "QuarnDB.add_vector() missing 1 required positional argument: 'vector_id'"),
    (lambda db: db.add_vector("a", E, None, 1),
     "QuarnDB.add_vector() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda db: db.get_vector("a", vector_id="b"),
     "QuarnDB.get_vector() got multiple values for argument 'vector_id'"),
    (lambda db: db.get_vector(id="a"),
     "QuarnDB.get_vector() got an unexpected keyword argument 'id'"),
    (lambda db: db.get_vector(Vector_id="a"),
     "QuarnDB.get_vector() got an unexpected keyword argument 'Vector_id'"),
    (lambda db: db.update_vector_metadata(metadata={}, vector_id="a", metadata2={}),
     "QuarnDB.update_vector_metadata() got an unexpected keyword argument 'metadata2'"),
    (lambda db: db.add_vector_with_auto_relationships("a", E, None, None, None),
     "QuarnDB.add_vector_with_auto_relationships() takes from 2 to 4 positional arguments "
     "but 5 were given"),
    (lambda db: quarndb.QuarnDB(1, {}, 3),
     "QuarnDB.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda db: quarndb.QuarnDB(dim=3),
     "QuarnDB.__new__() got an unexpected keyword argument 'dim'"),
    (lambda db: quarndb.QuarnDB(3, dimension=3),
     "QuarnDB.__new__() got multiple values for argument 'dimension'"),
    (lambda db: quarndb.create_database(),
     "create_database() missing 1 required positional argument: 'dimension'"),
    (lambda db: quarndb.create_database(1, 2),
     "create_database() takes 1 positional arguments but 2 were given"),
    (lambda db: probe.three(),
     "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (lambda db: probe.three("x", d=1.0),
     "three() missing 2 required positional arguments: 'b' and 'c'"),
    (lambda db: probe.three(1, 2, 3, 4, 5),
     "three() takes from 3 to 4 positional arguments but 5 were given"),
    # The first failing step decides: positional count, then keywords in the caller's order, then
    # missing parameters, and only then conversions.
    (lambda db: db.get_vector("a", "b", id=1),
     "QuarnDB.get_vector() takes 1 positional arguments but 2 were given"),
    (lambda db: probe.three(zz=1, a=2, b=3, c=4),
     "three() got an unexpected keyword argument 'zz'"),
    (lambda db: probe.three(1, a=2, zz=3),
     "three() got multiple values for argument 'a'"),
    (lambda db: probe.three(1, zz=3),
     "three() got an unexpected keyword argument 'zz'"),
    (lambda db: probe.three(1, b=2),
     "three() missing 1 required positional argument: 'c'"),
])
def test_binding_texts(db, call, text):
    with pytest.raises(TypeError) as error:
        call(db)
    assert type(error.value) is TypeError
    assert str(error.value) == text


def test_every_parameter_binds_by_position_or_keyword(db):
    db.add_vector(embedding=f32(1, 0), vector_id="a", metadata={"k": 1})
    db.add_vector("b", f32(0, 1), metadata=None)
    assert db.get_vector(vector_id="a")["metadata"] == {"k": 1}
    assert probe.three(c=False, b=2, a="x") == ("x", 2, False, None)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raising:
    """An object whose numeric conversions and iteration raise the given exception."""

    def __init__(self, exception):
        self.exception = exception

    def __index__(self):
        raise self.exception

    def __float__(self):
        raise self.exception

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise self.exception


class MyTypeError(TypeError):
    pass


SURROGATE = "a\ud800"


@pytest.mark.parametrize("kind, value, exception, text", [
    ("text", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'PyString'"),
    ("text", b"a", TypeError, "argument 'value': 'bytes' object cannot be converted to 'PyString'"),
    ("text", SURROGATE, UnicodeEncodeError, None),
    ("count", 2.0, TypeError,
     "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("count", "1", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    ("count", None, TypeError,
     "argument 'value': 'NoneType' object cannot be interpreted as an integer"),
    ("count", -1, OverflowError, "can't convert negative int to unsigned"),
    ("count", 2**64, OverflowError, None),
    ("count", Index(-5), OverflowError, "can't convert negative int to unsigned"),
    ("float32", "x", TypeError, "argument 'value': must be real number, not str"),
    ("float32", None, TypeError, "argument 'value': must be real number, not NoneType"),
    ("float32", 10**400, OverflowError, "int too large to convert to float"),
    ("flag", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'PyBool'"),
    ("flag", None, TypeError,
     "argument 'value': 'NoneType' object cannot be converted to 'PyBool'"),
    ("flag", np.bool_(True), TypeError,
     "argument 'value': 'bool_' object cannot be converted to 'PyBool'"),
    ("dict", [], TypeError, "argument 'value': 'list' object cannot be converted to 'PyDict'"),
    ("dict", None, TypeError,
     "argument 'value': 'NoneType' object cannot be converted to 'PyDict'"),
    ("float32_array", [1.0], TypeError,
     "argument 'value': 'list' object cannot be converted to 'PyArray<T, D>'"),
    ("float32_array", np.zeros((2, 2), np.float32), TypeError,
     "argument 'value': dimensionality mismatch:\n from=2, to=1"),
    ("float32_array", np.array(1.0, np.float32), TypeError,
     "argument 'value': dimensionality mismatch:\n from=0, to=1"),
    # The dimensions are checked before the dtype.
    ("float32_array", np.zeros((2, 2)), TypeError,
     "argument 'value': dimensionality mismatch:\n from=2, to=1"),
    ("float32_array", np.zeros(2), TypeError,
     "argument 'value': type mismatch:\n from=float64, to=float32"),
    ("float32_array", np.zeros(2, np.int32), TypeError,
     "argument 'value': type mismatch:\n from=int32, to=float32"),
    ("float32_array", np.zeros(2, ">f4"), TypeError,
     "argument 'value': type mismatch:\n from=>f4, to=float32"),
    ("float32_array", np.zeros(4, np.float32)[::2], TypeError,
     "The given array is not contiguous"),
    ("float32_array", np.zeros(4, np.float32)[::-1], TypeError,
     "The given array is not contiguous"),
    ("text_list", "semantic", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
    ("text_list", {"a"}, TypeError,
     "argument 'value': 'set' object cannot be converted to 'Sequence'"),
    ("text_list", {"a": 1}, TypeError,
     "argument 'value': 'dict' object cannot be converted to 'Sequence'"),
    ("text_list", (t for t in "ab"), TypeError,
     "argument 'value': 'generator' object cannot be converted to 'Sequence'"),
    ("text_list", ["a", 1], TypeError,
     "argument 'value': 'int' object cannot be converted to 'PyString'"),
    ("text_list", b"ab", TypeError,
     "argument 'value': 'int' object cannot be converted to 'PyString'"),
    ("text_list", ["a", SURROGATE], UnicodeEncodeError, None),
    ("text_list", Raising(ValueError("boom")), ValueError, "boom"),
    ("text_list", Raising(TypeError("boom")), TypeError, "argument 'value': boom"),
    ("count_with_default", None, TypeError,
     "argument 'value': 'NoneType' object cannot be interpreted as an integer"),
    # Exceptions raised by the caller's own conversions: only an exact TypeError gets the prefix.
    ("count", Raising(TypeError("own")), TypeError, "argument 'value': own"),
    ("count", Raising(MyTypeError("own")), MyTypeError, "own"),
    ("count", Raising(ValueError("own")), ValueError, "own"),
    ("float32", Raising(TypeError("own")), TypeError, "argument 'value': own"),
    ("float32", Raising(KeyError("own")), KeyError, "'own'"),
])
def test_extraction_failures(kind, value, exception, text):
    with pytest.raises(exception) as error:
        getattr(probe, kind)(value)
    assert type(error.value) is exception
    if text is not None:
        assert str(error.value) == text


@pytest.mark.parametrize("kind, value, expected", [
    ("text", "vector", "vector"),
    ("text", type("S", (str,), {})("sub"), "sub"),
    ("text", "", ""),
    ("count", 0, 0),
    ("count", True, 1),
    ("count", 2**64 - 1, 2**64 - 1),
    ("count", np.int64(7), 7),
    ("count", Index(3), 3),
    ("float32", 0.1, 0.10000000149011612),
    ("float32", 1e300, float("inf")),
    ("float32", -1e300, float("-inf")),
    ("float32", 3, 3.0),
    ("float32", Index(2), 2.0),
    ("float32", np.float64(0.5), 0.5),
    ("flag", True, True),
    ("flag", False, False),
    ("dict", {"a": 1}, {"a": 1}),
    ("float32_array", f32(), []),
    ("float32_array", f32(1.5, -2), [1.5, -2.0]),
    ("float32_array", np.zeros((3, 2), np.float32, order="F")[:, 0], [0.0, 0.0, 0.0]),
    ("float32_array", f32(1, 2, 3)[::2][:1], [1.0]),
    ("text_list", ("causal", "CAUSAL", "causal"), ["causal", "CAUSAL", "causal"]),
    ("text_list", [], []),
    ("text_list", type("Seq", (), {"__getitem__": lambda s, i: ["x", "y"][i]})(), ["x", "y"]),
    ("optional_count", None, None),
])
def test_extraction_values(kind, value, expected):
    assert getattr(probe, kind)(value) == expected


def test_float_narrowing_rounds_like_numpy():
    flt_max = float(np.finfo(np.float32).max)
    halfway = float.fromhex("0x1.ffffffp+127")
    for value in [flt_max, np.nextafter(halfway, 0), halfway, 1e39, -np.nextafter(halfway, 0),
                  -halfway, 1e-50, 5e-324]:
        with np.errstate(over="ignore"):
            expected = float(np.float32(value))
        assert probe.float32(value) == expected, value
    assert probe.float32(float("nan")) != probe.float32(float("nan"))
    assert str(probe.float32(-0.0)) == "-0.0"


def test_dtype_equivalent_to_float32_is_accepted():
    assert probe.float32_array(np.zeros(2, "<f4")) == [0.0, 0.0]
    assert probe.float32_array(np.zeros(2, "=f")) == [0.0, 0.0]


def test_none_means_absent_only_where_the_default_is_none():
    assert probe.optional_count() is None
    assert probe.optional_count(None) is None
    assert probe.count_with_default() is None
    assert probe.three("x", 1, True) == ("x", 1, True, None)
    assert probe.three("x", 1, True, None) == ("x", 1, True, None)


def test_prefix_keeps_the_cause():
    with pytest.raises(TypeError) as error:
        probe.count(Chained())
    assert str(error.value) == "argument 'value': outer"
    assert type(error.value.__cause__) is ValueError
    assert str(error.value.__cause__) == "root"

    with pytest.raises(TypeError) as error:
        probe.count(Raising(TypeError("no cause")))
    assert error.value.__cause__ is None


def strange_instance(exception):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise exception
            return super().__getattribute__(name)

    return Meta("Strange", (), {})()


def test_unreadable_type_name():
    with pytest.raises(TypeError) as error:
        probe.text(strange_instance(RuntimeError("no name")))
    assert str(error.value) == (
        "argument 'value': '<failed to extract type name>' object cannot be converted to "
        "'PyString'")
    # Only an ordinary failure is a missing name; an interrupt is not turned into a TypeError.
    with pytest.raises(KeyboardInterrupt):
        probe.text(strange_instance(KeyboardInterrupt()))


def test_conversion_stops_at_the_first_failing_argument():
    converted = []

    class Tracked:
        def __float__(self):
            converted.append("d")
            return 1.0

    with pytest.raises(TypeError) as error:
        probe.three("x", 1, 1, Tracked())
    assert str(error.value) == "argument 'c': 'int' object cannot be converted to 'PyBool'"
    assert converted == []
    with pytest.raises(TypeError) as error:
        probe.three(1, "x", 1)
    assert str(error.value) == "argument 'a': 'int' object cannot be converted to 'PyString'"


def test_text_list_reads_items_as_iteration_yields_them():
    seen = []

    class Items:
        def __len__(self):
            raise RuntimeError("a failing length is only a missing hint")

        def __getitem__(self, index):
            seen.append(index)
            if index == 3:
                raise IndexError
            return "abc"[index]

    assert probe.text_list(Items()) == ["a", "b", "c"]
    assert seen == [0, 1, 2, 3]

    class Interrupted(Items):
        def __len__(self):
            raise KeyboardInterrupt

    # Only an ordinary failure is a missing hint; an interrupt stops the call.
    with pytest.raises(KeyboardInterrupt):
        probe.text_list(Interrupted())

    class Huge:
        def __len__(self):
            return 2**62

        def __getitem__(self, index):
            if index:
                raise IndexError
            return "only"

    assert probe.text_list(Huge()) == ["only"]


@pytest.mark.parametrize("kind, exception, text", [
    ("bad_alloc", MemoryError, ""),
    ("runtime_error", RuntimeError, "internal error: boom"),
    ("anything", RuntimeError, "internal error: unknown exception"),
    ("python_error_not_set", SystemError, "error return without exception set"),
])
def test_cpp_exceptions_become_python_exceptions(kind, exception, text):
    with pytest.raises(exception) as error:
        probe.throw_cpp(kind)
    assert type(error.value) is exception
    assert str(error.value) == text
