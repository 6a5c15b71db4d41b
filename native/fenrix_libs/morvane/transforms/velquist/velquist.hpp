// fenrix_libs.morvane.transforms.velquist -- declarations shared by the module's topic files
#pragma once
#include <fx/fx.hpp>
#include <fx/forms.hpp>

namespace py = pybind11;

void register_globals(py::module_ &m);             // imports, the Imputer fallback, logger
void register_imputer_wrapper(py::module_ &m);   // ImputerWrapper
void register_string_labeler(py::module_ &m);    // StringLabeler
void register_frequency(py::module_ &m);         // Frequency
void register_groupby(py::module_ &m);           // GroupByMean .. GroupByMax
void register_derived(py::module_ &m);           // NXOR, ClusterDBSCAN, IsolationForestAnomaly
void register_to_values(py::module_ &m);         // ToValues

namespace velquist {

// Outside callables and types, fetched once in module.cpp before the topic
// files register (leaked, see fx::leak).
struct Handles {
    py::handle np_vectorize, np_concatenate, np_empty, np_int16, np_int64, np_dtype, pd_Series;
};
inline Handles &handles() { static Handles h; return h; }

// a[:, None]: shape (n,) becomes (n, 1)
inline py::object with_trailing_axis(py::handle a) {
    return fx::item(a, py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none()));
}
// X as the classes read it (fx/forms.hpp): a frame's nullable and pyarrow
// columns as numpy columns, numpy texts as object texts, an object array's None,
// pd.NA and NaT as NaN (numbers with such a gap as float64). What is plain
// already comes back as it is.
inline py::object read_table(py::handle X) {
    if (fx::forms::is_frame(X)) return fx::forms::plain_frame(X);
    return fx::forms::plain_gaps(X);
}
// The same, a frame read as its values: for the classes that index X as an array.
inline py::object read_array(py::handle X) {
    if (fx::forms::is_frame(X)) return fx::forms::read_gaps(fx::forms::plain_frame(X).attr("to_numpy")());
    return read_table(X);
}
// pandas.DataFrame(X), X read by the rule
inline py::object frame_of(py::handle X) { return fx::module_attr("pd").attr("DataFrame")(read_table(X)); }
// frame.iloc[:, 0]
inline py::object first_column(py::handle frame) { return fx::column(frame.attr("iloc"), py::int_(0)); }

}  // namespace velquist
