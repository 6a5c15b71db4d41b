// fenrix_libs.morvane.transforms.karvel -- UXM: one estimator fitted on all columns
#include "karvel.hpp"

namespace uxm {
namespace {

// The registered class object, set once by register_uxm and passed to kv::init_with_column_lists
// on every construction.
py::handle UXM;

py::object uxm_init(py::object self, py::object tans_class, py::object name, py::object tgraph,
                    py::object apply_all, py::object col_names, py::object col_dtypes,
                    py::object col_as_json_objects) {
    kv::init_with_column_lists(UXM, self, col_names, col_dtypes, col_as_json_objects);
    self.attr("apply_all") = apply_all;
    self.attr("tgraph") = tgraph;
    self.attr("tans_class") = tans_class;
    // A None name resolves to the class's own __name__ when tans_class is a class, and to its
    // type's __name__ when it is an instance, so an instance of a class named Enc also yields
    // "Enc".
    if (name.is_none()) {
        const bool is_class = fx::truthy(kv::handles().inspect_isclass(tans_class));
        self.attr("name") = is_class ? tans_class.attr("__name__") : py::type::handle_of(tans_class).attr("__name__");
    } else {
        self.attr("name") = name;
    }
    // set_identity receives the name argument as passed, which may be None, not the resolved
    // self.name.
    kv::set_identity(self, "UXM-", name);
    return py::none();
}

// Builds the indices 0 to n-1 as Python ints, n being the second dimension of df: three columns
// give (0, 1, 2), and zero columns give an empty tuple.
py::tuple all_ids(py::handle df) {
    const Py_ssize_t n = fx::shape(df, 1);
    py::tuple ids(n);
    for (Py_ssize_t i = 0; i < n; ++i) ids[i] = py::int_(i);
    return ids;
}

py::object get_candidates_space_descriptor(py::object self, py::object df, py::object col_names,
                                           py::object col_dtypes) {
    // The space has exactly one candidate, the tuple of every column index; col_names and
    // col_dtypes are not consulted.
    return fx::module_attr("SingletonCandidateSpaceDescriptor")(all_ids(df));
}

py::list get_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    py::tuple ids = all_ids(df);
    // Asserts that the descriptor's candidate 0 equals the enumerated tuple, keeping both methods
    // in agreement; each side is wrapped in a one-element tuple before comparing.
    FX_ASSERT_NOMSG(py::make_tuple(get_candidates_space_descriptor(self, df, col_names, col_dtypes)
                                       .attr("get_candidate")(0))
                        .equal(py::make_tuple(ids)));
    return fx::list_of({ids});
}

py::object fit(py::object self, py::object X, py::object y, py::object col_names, py::object col_dtypes,
               py::object col_as_json_objects) {
    fx::require_dense(X, "UXM.fit");
    X = kv::plain_array(X);
    const kv::Handles &h = kv::handles();
    kv::ColumnLists lists = kv::fit_column_lists(self, col_names, col_dtypes, col_as_json_objects);
    self.attr("trans_class_obj_") = self.attr("get_obj_clone_or_new_class_obj")(self.attr("tans_class"));
    // transform reuses cands[0] to select its columns, so the column indices fixed here at fit
    // time also govern transform.
    self.attr("cands") = self.attr("get_candidates")(X, lists.names, lists.dtypes);
    // A float32 or float16 input whose Gram matrix overflows is fitted in float64.
    // the overflow is the expected signal here, not a warning for the caller
    py::object quiet = fx::module_attr("np").attr("errstate")(py::arg("over") = "ignore");
    // The product is computed only to test for infinities and is then discarded.
    py::object gram = fx::with_scope(quiet, [&] { return h.np_dot(X.attr("T"), X); });
    // Any infinite entry upcasts the whole X to float64 for fitting; transform does no such upcast
    // and passes X in its own dtype.
    if (fx::truthy(h.np_any(h.np_isinf(gram)))) X = X.attr("astype")(h.np_float64);
    py::object block = kv::columns(X, fx::item(self.attr("cands"), 0));
    py::object fitted = self.attr("trans_class_obj_").attr("fit")(block);
    // A fit that returns None keeps the existing estimator object, while any other return value
    // replaces it.
    if (!fitted.is_none()) self.attr("trans_class_obj_") = fitted;
    return self;
}

py::object transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    fx::require_dense(X, "UXM.transform");
    X = kv::plain_array(X);
    py::object block = kv::columns(X, fx::item(self.attr("cands"), 0));
    py::object xt = self.attr("trans_class_obj_").attr("transform")(block);
    xt = kv::clean(xt);
    py::object name = self.attr("name"), sources = self.attr("col_names_");
    kv::NewColumns cols(sources, false);
    const Py_ssize_t k = fx::shape(xt, 1);
    for (Py_ssize_t i = 0; i < k; ++i) {
        // One name per output column: with name "enc" and two outputs, the names are enc_0 and
        // enc_1. cols.name returns the name it actually uses, and that is the name described.
        py::object unique = cols.name(fx::add(fx::add(name, py::str("_")), py::str(std::to_string(i))));
        py::object dtype = fx::column(xt, i).attr("dtype");
        cols.describe(dtype, kv::json_for_name(unique));
    }
    // The names are stored before either return, so both result shapes publish them.
    cols.store(self);
    if (fx::truthy(return_new_cols_only)) return xt;
    // X is placed on the left of the new columns along axis 1, which needs matching row counts and
    // a dtype numpy can join.
    return kv::handles().np_concatenate(py::make_tuple(X, xt), py::arg("axis") = 1);
}

}  // namespace
}  // namespace uxm

constexpr const char *kUXMDoc = R"doc(New columns from one estimator fitted on all columns.

Parameters
----------
tans_class : class or estimator
    A class is built without arguments, an estimator is deep-copied, before fitting.
name : str or None
    Stem of the new column names (name_0, name_1, ...); the estimator's class name when None.
tgraph, apply_all : default None, True
    Kept for the caller.
col_names, col_dtypes, col_as_json_objects : list, default None
    Default column lists for ``fit``.

Attributes
----------
trans_class_obj_ : estimator
    The fitted estimator.
cands : list
    The single candidate, the tuple of all column indices.
)doc";

void register_uxm(py::module_ &m) {
    using namespace uxm;
    // covered by tests/morvane/transforms/karvel/test_uxm.py
    UXM = fx::leak(
        kv::TransformClass(m, "UXM", kUXMDoc)
            .init(&uxm_init, py::arg("tans_class"), py::arg("name"))
            .descriptor(&get_candidates_space_descriptor)
            .candidates(&get_candidates)
            .fit(&fit)
            .transform(&transform)
            // the estimator sees every column, so it is its own checks that refuse NaN and texts
            .tags(fx::Tags().preserves_floats())
            .finish());
}
