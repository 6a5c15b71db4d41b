// fenrix_libs.morvane.transforms.velquist -- group-by aggregate transforms
//
// Five classes that differ only in the aggregate: fit learns it per distinct
// key of the first column over the second, transform maps each row's key to it.
#include "velquist.hpp"

namespace groupby {
namespace {

struct Member {
    const char *class_name;
    const char *method;
    bool numeric_only;  // given as True; otherwise left to pandas' default
    bool orders_texts;  // the aggregate takes text values (scikit-learn's "string" tag)
};
// std and median leave non-numeric columns out, so a text value column is a KeyError there
constexpr Member kMembers[] = {
    {"GroupByMean", "mean", false, false},  {"GroupByStd", "std", true, false},
    {"GroupByMedian", "median", true, false}, {"GroupByMin", "min", false, true},
    {"GroupByMax", "max", false, true},
};

// Whether an object column holds numbers only (NaN among them), as to_numpy()
// gives the columns of a frame of nullable integers.
bool numbers_only(const py::array &values) {
    if (values.dtype().kind() != 'O') return false;  // its cells are read as objects
    py::array run = fx::forms::one_run(values);
    const Py_ssize_t n = run.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // read again at each cell and held for the test, which may run host code
        py::object cell = py::reinterpret_borrow<py::object>(static_cast<PyObject *const *>(run.data())[i]);
        if (!cell || !fx::forms::is_real_number(cell.ptr())) return false;
    }
    return n > 0;
}

// std and median leave object columns out of the aggregation; one that holds
// numbers is read as the float64 column its values make, which they aggregate.
py::object numbers_as_floats(py::object frame) {
    py::object dtypes = fx::snapshot(frame.attr("dtypes"));
    const Py_ssize_t width = fx::length(dtypes);
    bool copied = false;  // pandas 2 builds a frame of a frame on the same columns
    for (Py_ssize_t j = 1; j < width; ++j) {
        py::object dtype = fx::item(dtypes, j);
        if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') continue;
        py::object column = fx::column(frame.attr("iloc"), py::int_(j));
        py::object values = column.attr("to_numpy")();
        if (!py::isinstance<py::array>(values) || !numbers_only(py::reinterpret_borrow<py::array>(values))) continue;
        if (!copied) frame = frame.attr("copy")(py::arg("deep") = false);
        copied = true;
        frame.attr("isetitem")(j, column.attr("astype")("float64"));
    }
    return frame;
}

py::object fit(const Member &member, py::object self, py::object X) {
    py::object frame = velquist::frame_of(X);
    if (member.numeric_only) frame = numbers_as_floats(frame);
    py::object labels = frame.attr("columns");
    try {
        py::object grouped = frame.attr("groupby")(fx::item(labels, py::int_(0)));
        py::object aggregate = member.numeric_only
                                   ? grouped.attr(member.method)(py::arg("numeric_only") = true)
                                   : grouped.attr(member.method)();
        self.attr("aggs") = fx::item(aggregate, fx::item(labels, py::int_(1)));
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        fx::log_obj(fx::level::DEBUG, frame.attr("columns"));
        throw;
    }
    return self;
}

py::object get_val(py::object self, py::object x) {
    return fx::item(self.attr("aggs").attr("loc"), x);
}

// fit leaves `aggs`, a name without the trailing underscore scikit-learn looks for
bool is_fitted(py::object self) { return py::hasattr(self, "aggs"); }

py::object transform(py::object self, py::object X) {
    return self.attr("get_val")(velquist::first_column(velquist::frame_of(X)));
}

}  // namespace
}  // namespace groupby

void register_groupby(py::module_ &m) {
    using namespace groupby;
    // covered by tests/morvane/transforms/velquist/test_groupby.py
    for (const Member &member : kMembers) {
        const Member *mp = &member;
        fx::ClassBuilder(m, member.class_name)
            .def("fit", [mp](py::object self, py::object X, py::object y) { return fit(*mp, self, X); },
                 py::arg("self"), py::arg("X"), py::arg("y") = py::none())
            .def("transform", &transform, py::arg("self"), py::arg("X"))
            .def("get_val", &get_val, py::arg("self"), py::arg("x"))
            .def("__sklearn_is_fitted__", &is_fitted, py::arg("self"))
            // the aggregates keep the value column's float dtype; a NaN key is not
            // among the fitted keys
            .tags(fx::Tags().preserves_floats().string(member.orders_texts))
            .finish();
    }
}
