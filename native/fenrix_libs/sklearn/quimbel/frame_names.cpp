// fenrix_libs.sklearn.quimbel -- the check of a frame's column names
//
// fit and _transform (encoder.cpp) call validated_frame first, in place of
// scikit-learn's validate_data where its outcome is plain. A file of its own:
// it answers for scikit-learn's rules on feature names, apart from encoding.
#include "encoder.hpp"

#include <fx/forms.hpp>

#include <pybind11/numpy.h>

namespace quimbel {
namespace {

// Whether `fitted` is a one-dimensional object array holding, in order, texts
// equal to the str labels given.
bool same_labels(py::handle fitted, const py::tuple &labels) {
    if (!py::isinstance<py::array>(fitted)) return false;
    const auto names = py::reinterpret_borrow<py::array>(fitted);
    if (!fx::compare(names.dtype(), handles().object_dtype, Py_EQ) || names.ndim() != 1) return false;
    const py::tuple held = fx::snapshot(names);  // each name held while compared
    if (held.size() != labels.size()) return false;
    for (size_t j = 0; j < labels.size(); ++j) {
        // exact texts on both sides: the comparison runs no host code
        PyObject *name = held[j].ptr();
        if (!PyUnicode_CheckExact(name) || PyUnicode_Compare(name, labels[j].ptr()) != 0) return false;
    }
    return true;
}

}  // namespace

// scikit-learn's validation of X without array checks, made here where its
// outcome is plain: a pandas DataFrame whose column labels are distinct texts gives
// fit those names and their count, and in transform matches what fit recorded.
// scikit-learn reads a frame's names through its checks of container kinds, a
// tenth of a 200,000-row fit_transform (their code is out of the caches once
// the rows are read) and most of a one-row transform (bench_ordinal_encoder).
// Only for this class, whose tags are known (a subclass's may ask for y); false
// leaves every other case to scikit-learn, which then warns or raises.
bool validated_frame(py::handle self, py::handle X, bool reset) {
    if (!py::type::handle_of(self).is(encoder_class) ||
        !py::type::handle_of(X).is(fx::forms::handles().pd_DataFrame))
        return false;
    const py::tuple labels = fx::snapshot(X.attr("columns").attr("tolist")());
    const Py_ssize_t m = static_cast<Py_ssize_t>(labels.size());
    if (m == 0) return false;
    for (py::handle label : labels)
        if (!PyUnicode_CheckExact(label.ptr())) return false;
    // a label given twice: scikit-learn's reading of the frame refuses it on some releases
    py::object distinct = py::reinterpret_steal<py::object>(PySet_New(labels.ptr()));
    if (!distinct) throw py::error_already_set();
    if (PySet_GET_SIZE(distinct.ptr()) != m) return false;
    if (reset) {
        self.attr("feature_names_in_") =
            fx::forms::handles().np.attr("array")(labels, py::arg("dtype") = handles().object_dtype);
        self.attr("n_features_in_") = py::int_(m);
        return true;
    }
    if (!same_labels(py::getattr(self, "feature_names_in_", py::none()), labels)) return false;
    if (!py::hasattr(self, "n_features_in_")) return true;  // scikit-learn checks no count then
    py::object count = self.attr("n_features_in_");
    if (!PyLong_CheckExact(count.ptr())) return false;
    const Py_ssize_t n = PyLong_AsSsize_t(count.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond any count: scikit-learn says so
        return false;
    }
    return n == m;
}

}  // namespace quimbel
