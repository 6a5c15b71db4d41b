"""Which declared input names a converted graph keeps, through every converter
of the package: the graph is fed by the names the caller declared, except
those skl2onnx rewrites itself (a name of characters other than letters,
digits, "_" and "+", or one that begins with a digit) and a name a graph output
of one of skl2onnx's own steps takes. No output of the package's converters
takes a declared name."""
import copy
import functools
import re
import warnings

import numpy as np
import pytest
from skl2onnx.common.data_types import DoubleTensorType
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline

from fenrix_libs.transformers.exportable import heblin
from tests.onnx_converters.transformer_cases import CASES, fitted
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py


def skl2onnx_form(name):
    """The name skl2onnx gives a declared input: every character but a letter, a
    digit, "_" or "+" made "_", and "_" before a leading digit."""
    name = re.sub(r"[^\w+]", "_", name)
    return "_" + name if re.match("[0-9]", name) else name


@functools.lru_cache(maxsize=None)
def fitted_once(name):
    return fitted(CASES[name], np.float64)


def convert_and_serve(name, names):
    """(graph input names, graph output names, outputs) of case `name` declared
    and fed under `names`; a graph input renamed is fed under its new name."""
    case = CASES[name].named(names)
    step, X = fitted_once(name)
    model = onnx_chain.convert(copy.deepcopy(step), case.types(np.float64))
    given = [i.name for i in model.graph.input]
    feeds = dict(zip(given, case.feeds(X, np.float64).values()))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return given, [o.name for o in model.graph.output], onnx_chain.session(model).run(None, feeds)


def plain_names(name):
    return [n for n, _, _ in CASES[name].inputs]


def assert_same_outputs(got, expected):
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)


ODD = ["weight", "größe", "a+b", "_x",  # kept
       "weight (kg)", "a.b", "a-b", "a b", "a/b", "1st"]  # rewritten by skl2onnx


@pytest.mark.parametrize("declared", ODD)
@pytest.mark.parametrize("name", CASES)
def test_a_declared_name_is_kept_unless_skl2onnx_rewrites_it(name, declared):
    names = [declared] + plain_names(name)[1:]
    given, _, outs = convert_and_serve(name, names)
    assert given == [skl2onnx_form(declared)] + names[1:]
    assert_same_outputs(outs, convert_and_serve(name, plain_names(name))[2])


ONE_OUTPUT = ["muxley", "noggel", "pabrin", "quessel", "sembrak", "ux1", "vexo"]

# declared names that an output of the package's converters would take: a kept
# input's prefixed name, the date converter's numbered one, a one-output step's "variable"
TAKEN = [
    ("fendrel-inputs", ["a", "SELECTED_a", "c"]),
    ("fendrel-inputs", ["SELECTED_c", "b", "c"]),
    ("fridlo", ["a", "NUM_SELECTED_a", "c"]),
    ("fridlo", ["NUM_SELECTED_c", "b", "c"]),
    ("plovet", ["a", "review", "PLOVET_a"]),
    ("plovet", ["PLOVET_a", "review", "a"]),
    ("plovet-no-text", ["a", "PLOVET_a", "b"]),
    ("pendrox", ["a", "d", "b", "a1"]),
    ("pendrox", ["a1", "d", "a", "e"]),
    *[(name, ["variable"]) for name in ONE_OUTPUT],
]


@pytest.mark.parametrize("name, names", TAKEN, ids=[f"{c}:{'+'.join(n)}" for c, n in TAKEN])
def test_no_output_of_the_package_takes_a_declared_name(name, names):
    """Non-regression: the output of a kept input "a" took the declared name
    "PLOVET_a", and skl2onnx renamed that input "PLOVET_a1"."""
    given, outputs, outs = convert_and_serve(name, names)
    assert given == names
    assert not set(outputs) & set(names)
    assert_same_outputs(outs, convert_and_serve(name, plain_names(name))[2])


def test_a_name_an_output_of_skl2onnx_takes_is_renamed():
    """skl2onnx's own parsers name a transformer's output "variable" (UXM is
    parsed so) and a classifier's "output_label" and "output_probability"; an
    input holding such a name is renamed by skl2onnx."""
    assert convert_and_serve("uxm", ["variable"])[0] == ["variable1"]
    X, y = CASES["muxley"].table, np.arange(len(CASES["muxley"].table)) % 3
    pipe = Pipeline([("narrow", heblin()), ("model", LogisticRegression(max_iter=200))]).fit(X, y)
    model = onnx_chain.convert(pipe, [("output_probability", DoubleTensorType([None, 4]))])
    assert [i.name for i in model.graph.input] == ["output_probability1"]
