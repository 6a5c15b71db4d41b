"""FCplus data-set predicates: missing, non-numeric, categorical and numerical columns."""
import numpy as np
import pytest

from fenrix_libs.utils import moskin
from fenrix_libs.utils.moskin import FCplus

TRUTH = ["is_dataset_missing", "is_dataset_numeric", "is_dataset_preprocessed"]
LISTS = ["get_dataset_missing_columns", "get_dataset_non_numeric_columns", "find_categorical_columns",
         "find_numerical_columns"]


def table(*columns):
    return np.array(list(zip(*columns)), dtype=object)


N = 40
CLEAN = [i % 7 + 0.5 for i in range(N)]                  # float_num
INTS = [i % 3 for i in range(N)]                         # int_num, categorical
WORDS = [f"w{i % 5}" for i in range(N)]                  # char_str
FLOAT_MARKED = [i + 0.5 for i in range(N - 1)] + ["?"]   # float_num with a marker
DATES = [np.datetime64("2020-01-01") + np.timedelta64(i, "D") for i in range(N)]


@pytest.mark.parametrize(
    "X, missing_cols, non_numeric_cols, categorical_cols",
    [
        (table(CLEAN, INTS), [], [], [1]),
        (table(CLEAN, FLOAT_MARKED, INTS), [1], [], [2]),
        (table(WORDS, CLEAN), [], [0], [0]),
        (table(CLEAN, INTS, FLOAT_MARKED), [2], [], [1]),
        (table(DATES, [True, False] * (N // 2), ["?"] * N), [2], [], []),
        (np.empty((5, 0)), [], [], []),
        (np.array(WORDS, dtype=object), [], [0], [0]),
        (np.array(FLOAT_MARKED, dtype=object), [0], [], []),
    ],
    ids=["clean", "marked-float", "text-first", "marker-last", "dates-bools-missing", "no-columns", "1d-text",
         "1d-marked"],
)
def test_dataset_predicates(X, missing_cols, non_numeric_cols, categorical_cols):
    n_cols = 1 if X.ndim == 1 else X.shape[1]
    assert FCplus.get_dataset_missing_columns(X) == missing_cols
    assert FCplus.get_dataset_non_numeric_columns(X) == non_numeric_cols
    assert FCplus.find_categorical_columns(X) == categorical_cols
    assert FCplus.find_numerical_columns(X) == [i for i in range(n_cols) if i not in categorical_cols]
    assert FCplus.is_dataset_missing(X) is (not missing_cols)
    assert FCplus.is_dataset_numeric(X) is (not non_numeric_cols)
    assert FCplus.is_dataset_preprocessed(X) is (not missing_cols and not non_numeric_cols)


@pytest.fixture
def whatis_calls(monkeypatch):
    """Records the reference list and the first value of each column numpy_whatis sees."""
    calls = []
    real = moskin.numpy_whatis

    def spy(column, reference):
        calls.append((column[0], reference))
        return real(column, reference)

    monkeypatch.setattr(moskin, "numpy_whatis", spy)
    return calls


@pytest.mark.parametrize(
    "method, first_values",
    [
        ("is_dataset_numeric", ["w0"]),
        ("is_dataset_preprocessed", ["w0"]),
        ("is_dataset_missing", ["w0", 0.5, 0.5]),   # the marker of the last column decides
        ("get_dataset_non_numeric_columns", ["w0", 0.5, 0.5]),
    ],
    ids=["numeric-stops", "preprocessed-stops", "missing-reads-all", "list-reads-all"],
)
def test_truth_methods_stop_at_the_deciding_column(method, first_values, whatis_calls):
    X = table(WORDS, CLEAN, FLOAT_MARKED)
    getattr(FCplus, method)(X)
    assert [v for v, _ in whatis_calls] == first_values
    assert all(ref is moskin.global_missing_values_reference_list for _, ref in whatis_calls)


@pytest.mark.parametrize("method", TRUTH + LISTS[:2])
def test_an_empty_reference_list_reaches_the_type_inference(method, whatis_calls):
    getattr(FCplus, method)(table(CLEAN, INTS), [])
    assert whatis_calls and all(ref == [] for _, ref in whatis_calls)


@pytest.mark.parametrize("method, predicate", [("find_categorical_columns", "is_column_categorical"),
                                               ("find_numerical_columns", "is_numerical")])
def test_find_columns_hand_the_reference_list_on_unresolved(method, predicate, monkeypatch):
    seen = []
    monkeypatch.setattr(FCplus, predicate, staticmethod(
        lambda y, missing_values_reference_list: seen.append((y.shape, missing_values_reference_list)) or 1))
    assert getattr(FCplus, method)(np.arange(6)) == [0]
    assert getattr(FCplus, method)(np.zeros((4, 2)), ["?"]) == [0, 1]
    assert seen == [((6, 1), None), ((4,), ["?"]), ((4,), ["?"])]
