// fenrix_libs.morvane.transforms.velquist -- deviation product, cluster and anomaly labels
//
// The fitted attributes (m1, m2; scaler, knn; isoforest) are read by name by
// the ONNX converter of the all-column estimator transform. Their names carry
// no trailing underscore, so each class tells scikit-learn itself whether its
// fit has left them (__sklearn_is_fitted__).
#include "velquist.hpp"

namespace {

constexpr int kDbscanMinSamples = 10;  // a cluster needs a core row with ten rows around it
constexpr long kVoteNeighbours = 7;
constexpr int kIsolationForestSeed = 0;

// ---------------------------------------------------------------- NXOR

// X is indexed as an array (X[:, 0]): a frame is read as its values
py::object nxor_fit(py::object self, py::object X, py::object y) {
    X = velquist::read_array(X);
    py::object mean = fx::module_attr("np").attr("mean");
    py::object c1 = fx::column(X, py::int_(0)), c2 = fx::column(X, py::int_(1));
    self.attr("m1") = mean(c1);
    self.attr("m2") = mean(c2);
    return self;
}

bool nxor_is_fitted(py::object self) { return py::hasattr(self, "m1") && py::hasattr(self, "m2"); }

py::object nxor_transform(py::object self, py::object X) {
    X = velquist::read_array(X);
    py::object c1 = fx::column(X, py::int_(0)), c2 = fx::column(X, py::int_(1));
    py::object d1 = py::reinterpret_steal<py::object>(PyNumber_Subtract(c1.ptr(), self.attr("m1").ptr()));
    if (!d1) throw py::error_already_set();
    py::object d2 = py::reinterpret_steal<py::object>(PyNumber_Subtract(c2.ptr(), self.attr("m2").ptr()));
    if (!d2) throw py::error_already_set();
    PyObject *product = PyNumber_Multiply(d1.ptr(), d2.ptr());
    if (!product) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(product);
}

// ---------------------------------------------------------------- ClusterDBSCAN

py::object cluster_fit(py::object self, py::object X, py::object y) {
    X = velquist::read_table(X);
    py::object scaler = fx::module_attr("StandardScaler")();
    scaler.attr("fit")(X);
    py::object X_scaled = scaler.attr("transform")(X);
    py::object clustering = fx::module_attr("DBSCAN")(py::arg("min_samples") = kDbscanMinSamples);
    clustering.attr("fit")(X_scaled);
    self.attr("scaler") = scaler;
    py::object cluster_labels = clustering.attr("labels_");
    // Seven neighbours need seven fitted rows; a smaller fit (where no cluster can
    // form, every label being -1) lets all its rows vote.
    const Py_ssize_t rows = fx::shape(X_scaled, 0);
    const Py_ssize_t neighbours = rows > 0 && rows < kVoteNeighbours ? rows : kVoteNeighbours;
    self.attr("knn") = fx::module_attr("KNeighborsClassifier")(py::arg("n_neighbors") = neighbours);
    self.attr("knn").attr("fit")(X_scaled, cluster_labels);
    return self;
}

bool cluster_is_fitted(py::object self) { return py::hasattr(self, "scaler") && py::hasattr(self, "knn"); }

py::object cluster_transform(py::object self, py::object X) {
    X = velquist::read_table(X);
    py::object X_scaled = self.attr("scaler").attr("transform")(X);
    return velquist::with_trailing_axis(self.attr("knn").attr("predict")(X_scaled));
}

// ---------------------------------------------------------------- IsolationForestAnomaly

py::object isoforest_fit(py::object self, py::object X, py::object y) {
    X = velquist::read_table(X);
    self.attr("isoforest") = fx::module_attr("IsolationForest")(py::arg("random_state") = kIsolationForestSeed);
    self.attr("isoforest").attr("fit")(X);
    return self;
}

bool isoforest_is_fitted(py::object self) { return py::hasattr(self, "isoforest"); }

py::object isoforest_transform(py::object self, py::object X) {
    X = velquist::read_table(X);
    return velquist::with_trailing_axis(self.attr("isoforest").attr("predict")(X));
}

}  // namespace

void register_derived(py::module_ &m) {
    // covered by tests/morvane/transforms/velquist/test_derived.py
    fx::ClassBuilder(m, "NXOR")
        .def("fit", &nxor_fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("transform", &nxor_transform, py::arg("self"), py::arg("X"))
        .def("__sklearn_is_fitted__", &nxor_is_fitted, py::arg("self"))
        .tags(fx::Tags().preserves_floats().allow_nan())
        .finish();
    fx::ClassBuilder(m, "ClusterDBSCAN")
        .def("fit", &cluster_fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("transform", &cluster_transform, py::arg("self"), py::arg("X"))
        .def("__sklearn_is_fitted__", &cluster_is_fitted, py::arg("self"))
        // cluster labels are integers; DBSCAN refuses NaN
        .tags(fx::Tags().preserves_dtype({}))
        .finish();
    fx::ClassBuilder(m, "IsolationForestAnomaly")
        .def("fit", &isoforest_fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("transform", &isoforest_transform, py::arg("self"), py::arg("X"))
        .def("__sklearn_is_fitted__", &isoforest_is_fitted, py::arg("self"))
        // anomaly labels are integers; the forest takes NaN and sparse input
        .tags(fx::Tags().preserves_dtype({}).allow_nan().sparse())
        .finish();
}
