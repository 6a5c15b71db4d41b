"""Number texts in exponent form are float texts; markers given as a tuple match as in a list."""
import numpy as np
import pytest

from fenrix_libs.utils import moskin
from fenrix_libs.utils.moskin import numpy_replace_values, numpy_whatis


def obj(*values):
    return np.array(list(values), dtype=object)


@pytest.mark.parametrize("column", [
    obj("0.5", "3e-06", "2.25"),
    obj("-9e-05", "1.5", "0.001"),
    obj("1E3", "2.5"),
    obj("1e5", "2e5", "3e-1"),
], ids=["small-float-among-floats", "negative-exponent-first", "capital-e", "only-exponents"])
def test_exponent_texts_are_float_texts(column):
    markers, word = numpy_whatis(column, list(moskin.global_missing_values_reference_list))
    assert (markers, word) == ([], "float_str")


def test_a_real_number_is_never_taken_for_a_marker_and_blanked():
    column = obj("0.25", "1.5", "3e-06", "?", "2.0")
    markers, word = numpy_whatis(column, ["?"])
    assert word == "float_str" and markers == ["?"]
    out = numpy_replace_values(column, np.nan, markers)
    assert out[2] == "3e-06" and np.isnan(out[3])


@pytest.mark.parametrize("X", [
    obj("a", None, np.nan, "?", "b"),
    obj("a", None, np.nan, "?", "b").reshape(-1, 1),
    np.array([1.0, np.nan, 3.0]),
], ids=["object-column", "object-matrix", "float-column"])
def test_tuple_of_markers_with_nan_matches_as_the_list(X):
    markers = ("?", np.nan)
    from_tuple = numpy_replace_values(X, "X", markers)
    from_list = numpy_replace_values(X, "X", list(markers))
    np.testing.assert_array_equal(from_tuple, from_list)
    assert not any(v is None for v in np.ravel(from_tuple))


def test_default_marker_tuple_replaces_null_cells():
    X = obj("a", None, np.nan, "b")
    out = numpy_replace_values(X, "X", moskin.global_missing_values_reference_list)
    assert out.tolist() == ["a", "X", "X", "b"]
