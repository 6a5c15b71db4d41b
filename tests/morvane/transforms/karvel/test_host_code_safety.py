"""Host code run from inside native loops of the feature transforms: caller lists changed
under the loop, numpy failing inside a changed error state, the data-set holder's error path."""
import numpy as np
import pytest
from sklearn.decomposition import PCA

from fenrix_libs.morvane.transforms import karvel
from fenrix_libs.morvane.transforms.karvel import UX1, UXM, UY1, CandidatesSpaceDescriptor
from tests.leaks import assert_flat


class EmptyingId(int):
    """A column id that empties the list holding it when hashed or ordered."""

    owner = None

    def __hash__(self):
        if self.owner is not None:
            self.owner.clear()
        return int.__hash__(self)

    def __lt__(self, other):
        if self.owner is not None:
            self.owner.clear()
        return int(self) < int(other)


class Output:
    """An estimator whose transform returns its column."""

    def fit(self, X):
        return None

    def transform(self, X):
        return X[:, 0]


def emptying_ids(*values):
    owner = []
    for v in values:
        i = EmptyingId(v)
        i.owner = owner
        owner.append(i)
    return owner


def test_candidate_space_over_lists_emptied_while_read():
    for _ in range(20):
        d = CandidatesSpaceDescriptor()
        d.add_dimension_spec(emptying_ids(0, 1, 2))
        d.add_dimension_spec(emptying_ids(1, 2, 3))
        n = d.get_size()  # read from the ids as they were when hashing began
        for i in range(n):
            try:
                d.get_candidate(i)
            except KeyError:  # the lists are empty by now, as plain code would find them
                pass


def test_ux1_transform_when_the_function_empties_the_column_ids():
    X = np.arange(20.0).reshape(5, 4)
    t = UX1(np.sqrt, "sqrt", ["numeric"], None).fit(X, None, list("abcd"), ["float64"] * 4)

    def emptying(column):
        t.colids_.clear()
        return np.sqrt(column)

    t.fun = emptying
    for _ in range(5):
        t.colids_ = [0, 1, 2, 3]
        out = t.transform(X, return_new_cols_only=True)
        assert out.shape == (5, 4)


def test_uy1_transform_when_a_column_id_empties_the_column_ids():
    """The column id's hash, read for its description, empties the instance's list:
    the id stays held, and the next one is missing as plain code finds it."""
    X = np.array([[1.0, 10.0], [2.0, 20.0], [np.nan, 30.0]])
    for _ in range(5):
        t = UY1(Output, "t", ["numeric"], None).fit(X, None, ["age", "city"], ["float64"] * 2)
        t.col_as_json_objects_ = dict(enumerate(t.col_as_json_objects_))
        t.colids_ = emptying_ids(0, 1)
        with pytest.raises(IndexError):
            t.transform(X)


def test_uxm_gives_numpys_error_and_restores_the_error_state():
    before = np.geterr()
    t = UXM(PCA(n_components=1), None, col_names=["a", "b"])
    with pytest.raises(ValueError) as info:
        t.fit(np.zeros((2, 2, 2)), None)
    assert "convert call argument" not in str(info.value)
    assert np.geterr() == before


def test_datasets_add_new_columns_keeps_no_name_on_failure():
    from tests.frames import Frame

    def run():
        ds = karvel.DatasetS(Frame({"a" * 40: [1.0]}))
        try:
            ds.AddNewColumns(lambda column: 1 / 0)
        except ZeroDivisionError:
            pass

    assert_flat(run)
