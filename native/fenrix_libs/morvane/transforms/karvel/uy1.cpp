// fenrix_libs.morvane.transforms.karvel -- UY1: an estimator fitted per column
#include "karvel.hpp"

namespace uy1 {
namespace {

// Builds a transform class that fits one fresh instance of a caller-given estimator class on each
// qualifying column alone, then turns each instance's output into new named columns. register_uy1
// builds the class once and keeps its handle in UY1, which uy1_init reads. fit expands the stored
// datatypes before choosing colids_, so every later qualifying test sees the expanded list, and it
// fills tobjects_ in step with colids_. transform pairs output i with colids_[i], takes that
// column's source name and JSON description to name the new columns, and passes the blocks to
// safe_computed_columns.
py::handle UY1;

py::object uy1_init(py::object self, py::object tans_class, py::object name, py::object datatypes,
                    py::object feat_constraints, py::object tgraph, py::object apply_all, py::object col_names,
                    py::object col_dtypes, py::object col_as_json_objects) {
    kv::init_with_column_lists(UY1, self, col_names, col_dtypes, col_as_json_objects);
    self.attr("tans_class") = tans_class;
    self.attr("tgraph") = tgraph;
    self.attr("apply_all") = apply_all;
    self.attr("name") = kv::name_or(name, tans_class);
    self.attr("datatypes") = datatypes;
    self.attr("feat_constraints") = kv::or_new_list(feat_constraints);
    // The identity is built from the "UY1-" prefix and the name as given, not the defaulted name
    // stored above.
    kv::set_identity(self, "UY1-", name);
    return py::none();
}

// Qualifying columns, ascending; the dtype test reads the stored datatypes as
// they stand (fit expands them once, before any test).
py::list qualifying_columns(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    // all_fc_satisifed is the constraint test that register_uy1 binds to feat_constraints.
    return kv::QualifyingPass(df, col_names, col_dtypes, kv::DtypeNames(self.attr("datatypes"), false),
                              self.attr("all_fc_satisifed"))
        .all();
}

py::object get_candidates_space_descriptor(py::object self, py::object df, py::object col_names,
                                           py::object col_dtypes) {
    df = kv::plain_array(df);
    return kv::descriptor_of(1, [&](Py_ssize_t) { return qualifying_columns(self, df, col_names, col_dtypes); });
}

py::list get_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    df = kv::plain_array(df);
    py::list ids = qualifying_columns(self, df, col_names, col_dtypes);
    // The count is checked only after the full list is computed, so the check sees the final
    // number of candidates.
    kv::check_candidate_count(self, df, col_names, col_dtypes, py::len(ids));
    return ids;
}

// Estimators take two-dimensional input, so the column is given as n rows by one column, e.g. 100
// rows become shape (100, 1).
py::object one_column(py::handle X, py::handle c) { return fx::column(X, c).attr("reshape")(-1, 1); }

py::object fit(py::object self, py::object X, py::object y, py::object col_names, py::object col_dtypes,
               py::object col_as_json_objects) {
    fx::require_dense(X, "UY1.fit");
    X = kv::plain_array(X);
    kv::FitMemo memo(self);
    kv::ColumnLists lists = kv::fit_column_lists(self, col_names, col_dtypes, col_as_json_objects);
    // Expanded once, before fit_colids runs the qualifying test, which reads the datatypes as
    // stored.
    self.attr("datatypes") = kv::resolve_datatypes(self.attr("datatypes"));
    // When no columns are chosen, fit returns None and tobjects_ is left as it was.
    if (!kv::fit_colids(self, X, lists)) return py::none();
    py::list tobjects;
    // The list is stored before the loop and filled in place, so if an estimator's fit raises,
    // tobjects_ holds the ones fitted so far.
    self.attr("tobjects_") = tobjects;
    py::object tans_class = self.attr("tans_class");
    for (py::handle c : self.attr("colids_")) {
        // Built without arguments, a fresh instance for each column, so no fitted state is shared
        // between columns.
        py::object est = tans_class();
        py::object fitted = est.attr("fit")(one_column(X, c));
        // Some estimators' fit returns None rather than self; the instance itself is kept then.
        tobjects.append(fitted.is_none() ? est : fitted);
    }
    return self;
}

// The estimator's raw output for candidate i. Arrays are cleaned here; sparse
// matrices, frames, series and tuples are cleaned once made arrays in transform.
py::object exec_tr(py::object self, py::object i, py::object df_) {
    // Index i addresses colids_ and tobjects_ alike, since fit appends to tobjects_ in colids_
    // order.
    py::object c = fx::item(self.attr("colids_"), i);
    py::object out = fx::item(self.attr("tobjects_"), i).attr("transform")(one_column(df_, c));
    if (!kv::is_ndarray(out)) return out;
    return kv::clean(kv::detach_from(out, df_));
}

py::object transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    fx::require_dense(X, "UY1.transform");
    X = kv::plain_array(X);
    // A refused input gives None and leaves the stored new-column lists untouched.
    if (kv::single_column_transform_refused(self, X)) return py::none();
    py::list colids(self.attr("colids_"));
    // One output per chosen column, for indices 0 to len(colids_) - 1, in that order.
    py::list outputs = kv::run_candidates(self, X, n_jobs, fx::range_list(colids.size()));

    py::object name = self.attr("name");
    py::object src_names = self.attr("col_names_"), src_jsons = self.attr("col_as_json_objects_");
    kv::NewColumns cols(src_names, true);
    py::list blocks;
    for (size_t i = 0; i < outputs.size(); ++i) {
        py::object c = colids[i];  // held: colids is the instance's list, and c's hash runs host code
        py::object src = fx::item(src_names, c), src_json = fx::item(src_jsons, c);
        py::object a = kv::detach_from(kv::result_as_array(outputs[i], false), X);
        // several outputs carry their number in the function name too
        cols.add_outputs(blocks, a, name, src, [&](Py_ssize_t, py::handle stem) {
            return kv::function_description(stem, fx::list_of({src_json}));
        });
    }
    // Stored only after every output has added its columns, so the stored names match the blocks.
    cols.store(self);
    return self.attr("safe_computed_columns")(blocks, X, return_new_cols_only);
}

}  // namespace
}  // namespace uy1

constexpr const char *kUY1Doc = R"doc(New columns from an estimator fitted on each qualifying column alone.

Parameters
----------
tans_class : class
    Built without arguments once per chosen column; offers ``fit(X)`` and ``transform(X)``.
name : str or None
    Stem of the new column names; the class's name when None.
datatypes : list of str
    Datatype categories or dtype names; replaced by their expansion in ``fit``.
feat_constraints : list of callable or None
    Predicates over one column.
tgraph, apply_all, col_names, col_dtypes, col_as_json_objects
    As for ``UX1``.

Attributes
----------
colids_ : list of int
    The chosen columns, ascending.
tobjects_ : list
    One fitted estimator per chosen column.
)doc";

// The class is built once and its handle kept for the module's lifetime, since uy1_init needs it
// on every construction.
void register_uy1(py::module_ &m) {
    using namespace uy1;
    // covered by tests/morvane/transforms/karvel/test_uy1.py
    UY1 = fx::leak(
        kv::TransformClass(m, "UY1", kUY1Doc)
            .init(&uy1_init, py::arg("tans_class"), py::arg("name"), py::arg("datatypes"), py::arg("feat_constraints"))
            .transform(&transform)
            .descriptor(&get_candidates_space_descriptor)
            .candidates(&get_candidates)
            .namestr()
            .fit(&fit)
            .constraint_test("all_fc_satisifed", "feat_constraints", "dfcname")
            .exec_tr(&exec_tr, "i")
            // new columns take the input's float dtype, NaN among them made 0; columns no
            // datatype selects, texts among them, pass through
            .tags(fx::Tags().preserves_floats().allow_nan().string())
            .finish());
}
