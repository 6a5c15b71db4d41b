"""Datatype categories: words expanded into dtype names."""
import pytest

from fenrix_libs.morvane.transforms.karvel import DataUtils, resolve_basic_datatypes

NUMERIC = ["intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32",
           "int64", "short", "long", "longlong", "float16", "float32", "float64"]
INTEGER = NUMERIC[:14]
FLOAT = ["float16", "float32", "float64"]


def test_fixed_lists():
    assert DataUtils.NumericDataTypes() == NUMERIC
    assert DataUtils.IntDataTypes() == INTEGER
    assert DataUtils.FloatDataTypes() == FLOAT


@pytest.mark.parametrize(
    "word, expected",
    [
        ("numeric", NUMERIC),
        ("float", FLOAT),
        ("int", INTEGER),
        ("integer", INTEGER),
        # anything else stands for itself, untouched
        ("float64", ["float64"]),
        ("Numeric", ["Numeric"]),
        (" numeric", [" numeric"]),
        ("", [""]),
        (None, [None]),
        (7, [7]),
    ],
    ids=["numeric", "float", "int", "integer", "dtype-name", "capital", "leading-space", "empty",
         "none", "number"],
)
def test_get_basic_types(word, expected):
    assert DataUtils.get_basic_types(word) == expected
    assert DataUtils.get_basic_types(cat=word) == expected


@pytest.mark.parametrize(
    "words, expected",
    [
        ([], []),
        (["numeric", "float"], NUMERIC + FLOAT),
        (["int", "integer"], INTEGER + INTEGER),
        (["float64", "int"], ["float64"] + INTEGER),
        (("float", "bool"), FLOAT + ["bool"]),
        ("int", ["i", "n", "t"]),  # a bare text is a sequence of one-letter words
        (NUMERIC, NUMERIC),  # an expanded list expands to itself
    ],
    ids=["empty", "numeric-float", "int-twice", "mixed", "tuple", "bare-text", "idempotent"],
)
def test_resolve_basic_datatypes(words, expected):
    assert resolve_basic_datatypes(words) == expected


@pytest.mark.parametrize("bad", [None, 3])
def test_resolve_needs_an_iterable(bad):
    with pytest.raises(TypeError):
        resolve_basic_datatypes(bad)


def test_every_call_returns_a_new_list():
    got = resolve_basic_datatypes(["float"])
    got.clear()
    DataUtils.NumericDataTypes().append("x")
    assert resolve_basic_datatypes(["float"]) == FLOAT
    assert DataUtils.NumericDataTypes() == NUMERIC


def test_expansion_goes_through_the_class(monkeypatch):
    monkeypatch.setattr(DataUtils, "FloatDataTypes", staticmethod(lambda: ["float64"]))
    assert resolve_basic_datatypes(["float", "numeric"]) == ["float64"] + NUMERIC
