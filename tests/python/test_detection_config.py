"""The detection configuration from Python: the dictionary read by enable_auto_relationships and
written by get_auto_relationship_config, and the module functions create_auto_relationship_config
and get_algorithm_types."""
import math

import pytest

import quarndb
from conftest import DictWithOwnLookup, Emptying, pair_db

DEFAULT = {
    "enabled": False,
    "similarity_threshold": 0.699999988079071,
    "max_relationships_per_vector": 10,
    "max_analysis_candidates": 1000,
    "min_confidence": 0.5,
    "background_processing": False,
    "algorithms": ["similarity", "metadata", "temporal"],
}
ALL_ALGORITHMS = ["similarity", "metadata", "temporal", "hierarchical", "semantic"]


def installed(config):
    """The configuration read back after enabling detection with `config`."""
    db = quarndb.QuarnDB()
    db.enable_auto_relationships(config)
    return db.get_auto_relationship_config()


def test_default_dictionary_and_its_key_order(db):
    assert db.get_auto_relationship_config() is None
    db.enable_auto_relationships({})
    config = db.get_auto_relationship_config()
    assert list(config.items()) == list(DEFAULT.items())
    assert list(quarndb.create_auto_relationship_config().items()) == list(DEFAULT.items())
    db.disable_auto_relationships()
    assert db.get_auto_relationship_config() is None


def test_every_read_builds_new_objects(db):
    db.enable_auto_relationships({})
    first = db.get_auto_relationship_config()
    first["algorithms"].append("semantic")
    first["enabled"] = True
    assert db.get_auto_relationship_config() == DEFAULT
    made = quarndb.create_auto_relationship_config()
    made["algorithms"].clear()
    assert quarndb.create_auto_relationship_config() == DEFAULT
    names = quarndb.get_algorithm_types()
    names.pop()
    assert quarndb.get_algorithm_types() == ALL_ALGORITHMS


class NamesTuple(tuple):
    pass


@pytest.mark.parametrize("config, changed", [
    # Algorithm names: matched after lower-casing, unknown ones dropped, repetitions kept.
    ({"algorithms": ["SIMILARITY", "bogus", "hierarchical", "Similarity"]},
     {"algorithms": ["similarity", "hierarchical", "similarity"]}),
    ({"algorithms": []}, {}),
    ({"algorithms": ["bogus", " similarity", "similarities", "", "Sémantic"]}, {}),
    ({"algorithms": ("temporal", "semantic")}, {"algorithms": ["temporal", "semantic"]}),
    ({"algorithms": NamesTuple(["metadata"])}, {"algorithms": ["metadata"]}),
    # Numbers: converted, never validated or clamped.
    ({"similarity_threshold": 1}, {"similarity_threshold": 1.0}),
    ({"similarity_threshold": 5.0, "min_confidence": -1}, {"similarity_threshold": 5.0,
                                                           "min_confidence": -1.0}),
    ({"similarity_threshold": 0.1}, {"similarity_threshold": 0.10000000149011612}),
    ({"similarity_threshold": 1e300}, {"similarity_threshold": math.inf}),
    ({"max_relationships_per_vector": 0, "max_analysis_candidates": True},
     {"max_relationships_per_vector": 0, "max_analysis_candidates": 1}),
    ({"max_analysis_candidates": 2**64 - 1}, {"max_analysis_candidates": 2**64 - 1}),
    ({"enabled": True, "background_processing": True, "unknown": object()},
     {"enabled": True, "background_processing": True}),
])
def test_dictionary_values_are_installed_unchanged(config, changed):
    got = installed(config)
    assert list(got) == list(DEFAULT)
    assert got == {**DEFAULT, **changed}


def test_nan_is_installed_as_it_is():
    got = installed({"similarity_threshold": math.nan, "min_confidence": math.nan})
    assert math.isnan(got["similarity_threshold"]) and math.isnan(got["min_confidence"])


def test_dict_subclass_entries_are_read_directly():
    got = installed(DictWithOwnLookup(True, min_confidence=0.25))
    assert got == {**DEFAULT, "min_confidence": 0.25}


@pytest.mark.parametrize("config, exception, text", [
    ({"enabled": 1}, TypeError, "'int' object cannot be converted to 'PyBool'"),
    ({"enabled": None}, TypeError, "'NoneType' object cannot be converted to 'PyBool'"),
    ({"background_processing": 0}, TypeError, "'int' object cannot be converted to 'PyBool'"),
    ({"similarity_threshold": None}, TypeError, "must be real number, not NoneType"),
    ({"min_confidence": "0.5"}, TypeError, "must be real number, not str"),
    ({"similarity_threshold": 10**400}, OverflowError, "int too large to convert to float"),
    ({"max_relationships_per_vector": -1}, OverflowError,
     "can't convert negative int to unsigned"),
    ({"max_analysis_candidates": 2**64}, OverflowError, "int too big to convert"),
    ({"max_relationships_per_vector": 1.5}, TypeError,
     "'float' object cannot be interpreted as an integer"),
    ({"max_analysis_candidates": None}, TypeError,
     "'NoneType' object cannot be interpreted as an integer"),
    ({"algorithms": "similarity"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"algorithms": None}, TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
    ({"algorithms": {"similarity"}}, TypeError, "'set' object cannot be converted to 'Sequence'"),
    ({"algorithms": ["similarity", 3]}, TypeError,
     "'int' object cannot be converted to 'PyString'"),
    # The keys are read in a fixed order, not in the dict's: the first failing key in that order
    # decides the error.
    ({"min_confidence": "x", "enabled": 1}, TypeError,
     "'int' object cannot be converted to 'PyBool'"),
    ({"algorithms": "x", "max_relationships_per_vector": -1, "similarity_threshold": None},
     TypeError, "must be real number, not NoneType"),
    ({"algorithms": "x", "min_confidence": -1, "background_processing": None}, TypeError,
     "'NoneType' object cannot be converted to 'PyBool'"),
])
def test_a_bad_value_raises_unprefixed_and_keeps_the_installed_engine(db, config, exception, text):
    before = {"enabled": True, "max_relationships_per_vector": 3, "algorithms": ["metadata"]}
    db.enable_auto_relationships(before)
    with pytest.raises(exception) as error:
        db.enable_auto_relationships(config)
    assert type(error.value) is exception
    assert str(error.value) == text
    assert db.get_auto_relationship_config() == {**DEFAULT, **before}
    fresh = quarndb.QuarnDB()
    with pytest.raises(exception):
        fresh.enable_auto_relationships(config)
    assert fresh.is_auto_relationships_enabled() is False


class Recorder:
    """A number that records each conversion of it."""

    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def __float__(self):
        self.log.append(self.name)
        return float(self.value)

    def __index__(self):
        self.log.append(self.name)
        return int(self.value)


def test_keys_are_converted_in_table_order_and_stop_at_the_first_failure():
    log = []
    config = {name: Recorder(log, name, 1) for name in (
        "min_confidence", "max_analysis_candidates", "max_relationships_per_vector",
        "similarity_threshold")}
    installed(config)
    assert log == ["similarity_threshold", "max_relationships_per_vector",
                   "max_analysis_candidates", "min_confidence"]
    log.clear()
    config["max_relationships_per_vector"] = Recorder(log, "max_relationships_per_vector", -1)
    with pytest.raises(OverflowError):
        installed(config)
    assert log == ["similarity_threshold", "max_relationships_per_vector"]


def test_a_conversion_that_empties_the_dict_reads_the_held_value():
    config = {}
    config.update(similarity_threshold=Emptying(config, 0.25), min_confidence=0.125, enabled=True)
    got = installed(config)
    # The entries after the one that emptied the dict are gone by the time they are looked up.
    assert got == {**DEFAULT, "enabled": True, "similarity_threshold": 0.25}


@pytest.mark.parametrize("call, text", [
    (lambda db: db.enable_auto_relationships(None),
     "argument 'config': 'NoneType' object cannot be converted to 'PyDict'"),
    (lambda db: db.enable_auto_relationships([("enabled", True)]),
     "argument 'config': 'list' object cannot be converted to 'PyDict'"),
    (lambda db: db.enable_auto_relationships(),
     "QuarnDB.enable_auto_relationships() missing 1 required positional argument: 'config'"),
    (lambda db: db.enable_auto_relationships({}, {}),
     "QuarnDB.enable_auto_relationships() takes 1 positional arguments but 2 were given"),
    (lambda db: db.enable_auto_relationships(configuration={}),
     "QuarnDB.enable_auto_relationships() got an unexpected keyword argument 'configuration'"),
    (lambda db: db.get_auto_relationship_config(None), None),
])
def test_enable_argument_errors(db, call, text):
    with pytest.raises(TypeError) as error:
        call(db)
    if text is not None:
        assert str(error.value) == text
    assert db.is_auto_relationships_enabled() is False


def test_enable_by_keyword_and_replacing_the_engine(db):
    assert db.enable_auto_relationships(config={"enabled": True}) is None
    db.enable_auto_relationships({"algorithms": ["temporal"]})
    assert db.get_auto_relationship_config() == {**DEFAULT, "algorithms": ["temporal"]}


TWINS = {"category": "news", "tags": ["x"], "category_path": "news"}


@pytest.mark.parametrize("config, created", [
    # Two vectors that every analyzer would relate: which settings let which run.
    ({}, []),
    ({"enabled": True, "algorithms": ["semantic"]}, []),
    ({"enabled": True, "algorithms": ["similarity"]}, ["similarity"]),
    ({"enabled": True, "algorithms": ["hierarchical"]}, ["hierarchical"]),
    ({"enabled": True, "algorithms": ["similarity"], "similarity_threshold": 1.5}, []),
    ({"enabled": True, "algorithms": ["similarity"], "max_relationships_per_vector": 0}, []),
    ({"enabled": True, "algorithms": ["temporal"], "min_confidence": 1.5}, []),
    ({"enabled": True, "algorithms": ["similarity"], "max_analysis_candidates": 0}, []),
])
def test_settings_reach_the_engine(config, created):
    db = pair_db(config, TWINS, TWINS, b=(1, 0))
    assert [c["algorithm"] for c in db.detect_relationships_for_vector("a")] == created


def test_created_dictionary_installs_exactly_that_configuration():
    made = quarndb.create_auto_relationship_config(enabled=True, algorithms=["temporal"])
    assert made == {**DEFAULT, "enabled": True, "algorithms": ["temporal"]}
    assert installed(made) == made
    # A written dictionary reads back to the same 32-bit values.
    odd = quarndb.create_auto_relationship_config(True, 0.1, 3, ["metadata", "metadata"], 0.3)
    assert installed(odd) == odd
    assert installed(installed(odd)) == odd


@pytest.mark.parametrize("args, kwargs, changed", [
    ((), {}, {}),
    ((None, None, None, None, None), {}, {}),
    ((True, 0.25, 3, ["metadata"], 0.125), {},
     {"enabled": True, "similarity_threshold": 0.25, "max_relationships_per_vector": 3,
      "algorithms": ["metadata"], "min_confidence": 0.125}),
    ((), {"min_confidence": 2, "max_relationships_per_vector": True},
     {"min_confidence": 2.0, "max_relationships_per_vector": 1}),
    ((), {"algorithms": []}, {}),
    ((), {"algorithms": ("nothing", "Hierarchical")}, {"algorithms": ["hierarchical"]}),
])
def test_create_auto_relationship_config(args, kwargs, changed):
    made = quarndb.create_auto_relationship_config(*args, **kwargs)
    assert list(made) == list(DEFAULT)
    assert made == {**DEFAULT, **changed}


@pytest.mark.parametrize("kwargs, exception, text", [
    ({"enabled": 1}, TypeError, "argument 'enabled': 'int' object cannot be converted to 'PyBool'"),
    ({"similarity_threshold": "x"}, TypeError,
     "argument 'similarity_threshold': must be real number, not str"),
    ({"max_relationships_per_vector": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"max_relationships_per_vector": 2.0}, TypeError,
     "argument 'max_relationships_per_vector': 'float' object cannot be interpreted as an "
     "integer"),
    ({"algorithms": "similarity"}, TypeError,
     "argument 'algorithms': Can't extract `str` to `Vec`"),
    ({"min_confidence": []}, TypeError, "argument 'min_confidence': must be real number, not list"),
    # Parameters are converted in their order: enabled fails before algorithms is looked at.
    ({"algorithms": "x", "enabled": 0}, TypeError,
     "argument 'enabled': 'int' object cannot be converted to 'PyBool'"),
    ({"max_analysis_candidates": 5}, TypeError,
     "create_auto_relationship_config() got an unexpected keyword argument "
     "'max_analysis_candidates'"),
])
def test_create_auto_relationship_config_errors(kwargs, exception, text):
    with pytest.raises(exception) as error:
        quarndb.create_auto_relationship_config(**kwargs)
    assert type(error.value) is exception
    assert str(error.value) == text


def test_create_auto_relationship_config_takes_at_most_five_arguments():
    with pytest.raises(TypeError) as error:
        quarndb.create_auto_relationship_config(None, None, None, None, None, None)
    assert str(error.value) == ("create_auto_relationship_config() takes from 0 to 5 positional "
                                "arguments but 6 were given")


def test_get_algorithm_types():
    assert quarndb.get_algorithm_types() == ALL_ALGORITHMS
