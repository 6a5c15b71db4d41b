"""The TfIdfTransformer operator: headers and options of its own for each impl, then
the real TF-IDF transformer of brellik."""
import numpy as np
import pytest

import fenrix_libs.transformers.brellik as brellik
from fenrix_libs.pelko import quorbet

from ..transformers.brellik.conftest import sentences
from .conftest import accepts, hyper

X = np.empty((120, 2), dtype=object)
X[:, 0] = np.arange(120)
X[:, 1] = sentences(120, seed=1)
FRESH = {"column_headers_list": [], "text_processing_options": {}}


@pytest.mark.parametrize(
    "given",
    [{}, {"column_headers_list": None, "text_processing_options": None}],
    ids=["absent", "none"],
)
def test_missing_headers_and_options_become_new_empty_ones(given, record):
    calls = record(brellik, "TfIdfTransformer")
    first, second = quorbet._TfIdfTransformerImpl(**given), quorbet._TfIdfTransformerImpl(**given)
    assert calls[0] == calls[1] == ("init", (), FRESH)
    assert calls[0][2]["column_headers_list"] is not calls[1][2]["column_headers_list"]
    assert calls[0][2]["text_processing_options"] is not calls[1][2]["text_processing_options"]
    wrapped = first._wrapped_model
    assert (wrapped.output_dim, wrapped.min_count, wrapped.drop_columns, wrapped.activate_flag) == (30, 3, False, True)
    assert second._wrapped_model is not wrapped


@pytest.mark.parametrize(
    "headers, options",
    [([], {}), (["id", "review"], {"output_dim": 2})],
    ids=["empty", "given"],
)
def test_given_headers_and_options_pass_unchanged(headers, options, record):
    calls = record(brellik, "TfIdfTransformer")
    quorbet._TfIdfTransformerImpl(column_headers_list=headers, text_processing_options=options, min_count=2)
    kw = calls[0][2]
    assert kw["column_headers_list"] is headers and kw["text_processing_options"] is options
    assert kw["min_count"] == 2


def test_fits_and_transforms_as_the_transformer():
    hp = dict(output_dim=4, column_headers_list=["id", "review"], drop_columns=True)
    impl = quorbet._TfIdfTransformerImpl(**hp)
    assert impl.fit(X) is impl
    out = impl.transform(X)
    hp["column_headers_list"] = ["id", "review"]
    expected = brellik.TfIdfTransformer(**hp, text_processing_options={}).fit(X).transform(X)
    assert out.shape == (120, 5)
    np.testing.assert_allclose(out.astype(float), expected.astype(float))
    with pytest.raises(TypeError, match="sample_weight"):
        impl.fit(X, None, sample_weight=None)


def test_fit_hands_none_as_the_target(record):
    calls = record(brellik, "TfIdfTransformer")
    quorbet._TfIdfTransformerImpl(output_dim=3).fit(X)
    assert calls[1] == ("fit", (X, None), {})


def props():
    return hyper(quorbet.schema_with_metadata)["properties"]


@pytest.mark.parametrize(
    "name, value, ok",
    [
        ("output_dim", 30, True),
        ("output_dim", "30", False),
        ("min_count", 1.5, False),
        ("drop_columns", True, True),
        ("drop_columns", "yes", False),
        ("text_columns", ["review"], True),
        ("text_columns", [1, 3], True),
        ("text_columns", None, True),
        ("text_columns", "review", False),
        ("text_columns", ["review", 1], False),
        ("text_processing_options", {"svm_num_iter": 5}, True),
        ("text_processing_options", None, True),
        ("text_processing_options", [], False),
    ],
)
def test_hyperparameter_schemas(name, value, ok):
    assert accepts(props()[name], value) is ok


def test_schema_content():
    p, schema = props(), quorbet.schema_with_metadata
    assert [p[n]["default"] for n in ("output_dim", "min_count", "drop_columns", "text_columns")] == [30, 5, False, None]
    assert list(p) == ["output_dim", "column_headers_list", "drop_columns", "activate_flag", "min_count",
                       "text_columns", "text_processing_options"]
    assert hyper(schema)["description"].startswith("This transformer converts text columns")
    assert "SVD.\n.. _`fenrix_libs`: " in schema["description"]
    assert p["column_headers_list"]["description"].endswith("headers are\nappended to this.")
