"""NXOR (product of deviations), ClusterDBSCAN (cluster vote) and IsolationForestAnomaly."""
import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import DBSCAN
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import KNeighborsClassifier
from sklearn.preprocessing import StandardScaler

from fenrix_libs.morvane.transforms.velquist import NXOR, ClusterDBSCAN, IsolationForestAnomaly


@pytest.fixture
def blobs():
    """Two tight groups of 30 rows far apart, and two stray rows."""
    rng = np.random.default_rng(5)
    a = rng.normal(0, 0.05, size=(30, 2))
    b = rng.normal(5, 0.05, size=(30, 2))
    return np.vstack([a, b, [[2.5, -3.0], [-3.0, 8.0]]])


# ---------------------------------------------------------------- NXOR

def test_nxor_multiplies_deviations_from_the_fitted_means():
    X = np.array([[1.0, 2.0, 50.0], [2.0, 4.0, -1.0], [3.0, 6.0, 7.0]])
    t = NXOR()
    assert t.fit(X) is t and (t.m1, t.m2) == (2.0, 4.0)
    out = t.transform(X)
    assert out.shape == (3,) and out.tolist() == [2.0, 0.0, 2.0]
    assert t.transform(np.array([[0.0, 5.0]])).tolist() == [-2.0]  # opposite sides


def test_nxor_nan_mean_spreads_and_errors():
    t = NXOR().fit(np.array([[1.0, 2.0], [np.nan, 4.0]]))
    assert np.isnan(t.m1) and np.isnan(t.transform(np.array([[1.0, 2.0]]))).all()
    with pytest.raises(AttributeError, match="m1"):
        NXOR().transform(np.ones((2, 2)))
    with pytest.raises(IndexError):
        NXOR().fit(np.ones((2, 1)))


def test_nxor_reads_a_frame_as_its_values():
    frame = pd.DataFrame({"a": [1.0, 3.0], "b": [2, 6]})
    assert NXOR().fit(frame).transform(frame).tolist() == NXOR().fit(frame.to_numpy()).transform(
        frame.to_numpy()).tolist() == [2.0, 2.0]


# ---------------------------------------------------------------- ClusterDBSCAN

def test_cluster_labels_are_the_seven_neighbour_vote_over_dbscan(blobs):
    t = ClusterDBSCAN()
    assert t.fit(blobs) is t
    out = t.transform(blobs)
    assert out.shape == (62, 1)
    scaled = StandardScaler().fit_transform(blobs)
    clusters = DBSCAN(min_samples=10).fit(scaled).labels_
    vote = KNeighborsClassifier(n_neighbors=7).fit(scaled, clusters).predict(scaled)
    np.testing.assert_array_equal(out.ravel(), vote)
    assert set(out[:60].ravel()) == {0, 1}
    # the fitted parts, read by name when the transform is exported
    assert isinstance(t.scaler, StandardScaler) and t.knn.n_neighbors == 7
    assert not hasattr(t, "clustering")


@pytest.mark.parametrize("rows", [2, 6, 7, 9])
def test_too_few_rows_for_a_cluster_give_minus_one(rows, blobs):
    t = ClusterDBSCAN().fit(blobs[:rows])
    out = t.transform(blobs)
    assert out.shape == (62, 1) and (out == -1).all()
    assert t.knn.n_neighbors == min(rows, 7)


def test_cluster_unfitted():
    with pytest.raises(AttributeError, match="scaler"):
        ClusterDBSCAN().transform(np.ones((3, 2)))


# ---------------------------------------------------------------- IsolationForestAnomaly

def test_anomaly_labels_come_from_a_forest_seeded_with_zero(blobs):
    t = IsolationForestAnomaly()
    assert t.fit(blobs, y=np.zeros(62)) is t
    out = t.transform(blobs)
    assert out.shape == (62, 1) and set(out.ravel()) <= {1, -1}
    expected = IsolationForest(random_state=0).fit(blobs).predict(blobs)
    np.testing.assert_array_equal(out.ravel(), expected)
    assert t.isoforest.random_state == 0
    np.testing.assert_array_equal(IsolationForestAnomaly().fit(blobs).transform(blobs), out)


def test_anomaly_unfitted():
    with pytest.raises(AttributeError, match="isoforest"):
        IsolationForestAnomaly().transform(np.ones((3, 2)))
