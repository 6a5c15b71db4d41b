// fenrix_libs.morvane.transforms.velquist -- group-by aggregate transforms
//
// Five classes that differ only in the aggregate: fit learns it per distinct
// key of the first column over the second, transform maps each row's key to it.
#include "velquist.hpp"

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

py::object fit(const Member &member, py::object self, py::object X) {
    py::object frame = velquist::frame_of(X);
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

void register_groupby(py::module_ &m) {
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
