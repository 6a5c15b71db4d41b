// fenrix_libs.morvane.transforms.karvel -- the non-significant feature analyser: VEXO
//
// The significant (or protected) columns pass unchanged; all others are
// condensed into the leading components of an analyser fitted on them.
#include "karvel.hpp"

namespace {

// Stored by register_analyser; vexo_init passes it to the super-class init, so registration must
// run before any instance is built.
py::handle VEXO;  // the class, once built

constexpr const char *kVexoTypeMessage = "Insufficient parameter type {0} (required: {1}).";
constexpr const char *kVexoNotFitted =
    "Missing column indices - transformer needs to be fitted before transformation.";
constexpr double kVexoVarianceShare = 0.9;  // components are kept until their ratios reach this

// Accepts np.ndarray or any subclass of it (isinstance); anything else goes to QVX_raise_exception
// with exception_type TypeError and the message formatted with X and the ndarray class.
void vexo_check_array(py::handle X) {
    py::object ndarray = fx::module_attr("np").attr("ndarray");
    if (fx::isinstance(X, ndarray)) return;
    py::object msg = py::str(kVexoTypeMessage).attr("format")("X", py::str(ndarray));
    fx::module_attr("QVX_raise_exception")(py::arg("error_message") = msg,
                                           py::arg("exception_type") = "TypeError");
}

// A None protected_cols becomes a new empty list, and a None analyzer becomes a new PCA() from the
// module's PCA at construction time. The four fitted fields start as None so that
// __sklearn_is_fitted__ and transform can tell an unfitted instance.
void vexo_init(py::object self, py::object significance, py::object protected_cols, py::object analyzer) {
    kv::call_super_init(VEXO, self);
    if (protected_cols.is_none()) protected_cols = py::list();
    self.attr("significance") = significance;
    self.attr("protected_cols") = protected_cols;
    self.attr("protected_cols_transformed_") = py::none();
    self.attr("significant_columns") = py::none();
    self.attr("nonsignificant_columns") = py::none();
    self.attr("num_of_additional_columns") = py::none();
    self.attr("analyzer") = analyzer.is_none() ? fx::module_attr("PCA")() : analyzer;
}

py::object vexo_fit(py::object self, py::object X, py::object y) {
    vexo_check_array(X);
    X = kv::plain_array(X);
    const Py_ssize_t n = fx::shape(X, 1);
    py::object significance = self.attr("significance");
    py::object protected_cols = self.attr("protected_cols");
    py::float_ zero(0.0);
    py::list significant, nonsignificant;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ pos(i);
        // Column i is kept when significance[i] > 0.0 or i is protected; significance is indexed
        // by position and needs an entry for each column. Example: significance [0.3, 0.0, -1.0]
        // with protected [2] gives significant [0, 2] and nonsignificant [1].
        const bool keep = fx::compare(significance[pos], zero, Py_GT) || fx::contains(protected_cols, pos);
        (keep ? significant : nonsignificant).append(pos);
    }
    self.attr("significant_columns") = significant;
    self.attr("nonsignificant_columns") = nonsignificant;
    // The analyser is fitted in place on the non-significant columns only; y is never read.
    self.attr("analyzer").attr("fit")(fx::column(X, nonsignificant));
    return self;
}

// Component indices i whose preceding ratios sum (np.sum, as the exporter
// repeats it) to less than the share; the first component alone for an
// analyser that reports no ratios.
py::list vexo_kept_components(py::handle analyzer) {
    if (!py::hasattr(analyzer, "explained_variance_ratio_")) return fx::list_of({py::int_(0)});
    py::list kept;
    py::object ratios = analyzer.attr("explained_variance_ratio_");
    py::object np_sum = fx::module_attr("np").attr("sum");
    py::float_ share(kVexoVarianceShare);
    // Example with share 0.9, ratios [0.6, 0.25, 0.1, 0.05] and n_components_ 4: the sums before i
    // = 0..3 are 0, 0.6, 0.85 and 0.95, so kept is [0, 1, 2]. Component 0 is kept whenever
    // n_components_ is at least 1, since the empty slice sums to 0.
    Py_ssize_t count = fx::index(analyzer.attr("n_components_"));
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object before = ratios[py::slice(py::none(), py::int_(i), py::none())];
        if (fx::compare(np_sum(before), share, Py_LT)) kept.append(py::int_(i));
    }
    return kept;
}

// Fitted as transform sees it: both column lists made. The constructor sets
// protected_cols_transformed_ (None), which scikit-learn would take for fitted state.
bool vexo_is_fitted(py::object self) {
    return !self.attr("significant_columns").is_none() && !self.attr("nonsignificant_columns").is_none();
}

py::object vexo_transform(py::object self, py::object X) {
    vexo_check_array(X);
    X = kv::plain_array(X);
    py::object significant = self.attr("significant_columns");
    py::object nonsignificant = self.attr("nonsignificant_columns");
    // Both lists are set only by fit, so either one being None means fit has not run.
    if (significant.is_none() || nonsignificant.is_none())
        fx::module_attr("QVX_raise_exception")(py::arg("error_message") = kVexoNotFitted);
    py::object analyzer = self.attr("analyzer");
    py::list kept = vexo_kept_components(analyzer);
    // The analyser transforms the non-significant columns, and only the component columns chosen
    // by vexo_kept_components are taken from its output.
    py::object components = fx::column(analyzer.attr("transform")(fx::column(X, nonsignificant)), kept);
    // The output puts the significant columns first, in ascending position, then the kept
    // components; that order is what makes the positions recorded below valid.
    py::object out = fx::module_attr("np").attr("concatenate")(
        py::make_tuple(fx::column(X, significant), components), py::arg("axis") = 1);
    py::dict positions;
    // Each protected position maps to its index within significant_columns, which equals its
    // output column because significant columns lead. Example: significant [0, 2] with protected
    // [2] gives {2: 1}.
    for (py::handle c : self.attr("protected_cols")) positions[c] = significant.attr("index")(c);
    self.attr("protected_cols_transformed_") = positions;
    // Recorded on every transform, so it describes the last output rather than the fit.
    self.attr("num_of_additional_columns") = components.attr("shape")[py::int_(1)];
    return out;
}

}  // namespace

constexpr const char *kVEXODoc = R"doc(Condenses the non-significant columns into the leading components of an analyser.

Parameters
----------
significance : sequence of float
    One value per column; a column is significant when its value is greater than 0.0.
protected_cols : collection of int, default None
    Positions that are kept whatever their significance.
analyzer : estimator, default None
    Fitted in place on the non-significant columns; a new ``PCA()`` when None.
    Components are kept while the variance ratios before them sum below 0.9
    (the first component alone when the analyser reports no ratios).

Attributes
----------
significant_columns, nonsignificant_columns : list of int
    The kept and the condensed positions, ascending.
protected_cols_transformed_ : dict
    Each protected position mapped to its position in the last output.
num_of_additional_columns : int
    The number of component columns of the last output.
)doc";

void register_analyser(py::module_ &m) {
    // covered by tests/morvane/transforms/karvel/test_selection_analyser.py
    VEXO = fx::leak(fx::ClassBuilder(m, "VEXO", py::make_tuple(kv::handles().MorvaneTransformer), kVEXODoc)
                        .def("__init__", &vexo_init, py::arg("self"), py::arg("significance"),
                             py::arg("protected_cols") = py::none(), py::arg("analyzer") = py::none())
                        .def("transform", &vexo_transform, py::arg("self"), py::arg("X"))
                        .def("fit", &vexo_fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
                        .def("__sklearn_is_fitted__", &vexo_is_fitted, py::arg("self"))
                        // the analyser refuses NaN; its components come in the input's float dtype
                        .tags(fx::Tags().preserves_floats())
                        .finish());
}
