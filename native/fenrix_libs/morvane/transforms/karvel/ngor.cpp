// fenrix_libs.morvane.transforms.karvel -- NGor: a function or estimator of N columns
#include "karvel.hpp"

namespace ngor {
namespace {

py::handle NGor;

py::object ngor_init(py::object self, py::object fun, py::object name, py::object arg_count,
                     py::object datatypes_list, py::object feat_constraints_list, py::object tgraph,
                     py::object apply_all, py::object col_names, py::object col_dtypes,
                     py::object col_as_json_objects) {
    kv::init_with_column_lists(NGor, self, col_names, col_dtypes, col_as_json_objects);
    self.attr("tgraph") = tgraph;
    self.attr("apply_all") = apply_all;
    // An object (or class) with callable fit and transform is an estimator.
    py::object fit = py::getattr(fun, "fit", py::none()), transform = py::getattr(fun, "transform", py::none());
    const bool estimator = PyCallable_Check(fit.ptr()) && PyCallable_Check(transform.ptr());
    // "B" marks an estimator and "A" a plain callable; fit and transform choose their path by this
    // letter.
    self.attr("transform_type") = estimator ? "B" : "A";
    self.attr("fun") = fun;
    self.attr("name") = kv::name_or(name, fun);
    self.attr("arg_count") = arg_count;
    self.attr("datatypes_list") = datatypes_list;
    self.attr("feat_constraints_list") = feat_constraints_list;
    // Checked after the attributes are set. arg_count 0 raises "Need at least 1 argument. Provided
    // 0".
    if (fx::compare(arg_count, py::int_(1), Py_LT))
        fx::raise_with(PyExc_ValueError, fx::add(py::str("Need at least 1 argument. Provided "), py::str(arg_count)));
    // Both lists need one entry per argument. arg_count 2 with a datatypes_list of length 3 raises
    // and reports both lengths.
    if (fx::compare(py::int_(py::len(datatypes_list)), arg_count, Py_NE) ||
        fx::compare(py::int_(py::len(feat_constraints_list)), arg_count, Py_NE))
        fx::raise(PyExc_ValueError, "Argument count does not match datatype_list (" +
                                        std::to_string(py::len(datatypes_list)) + ") or fc_list (" +
                                        std::to_string(py::len(feat_constraints_list)) + ")");
    kv::set_identity(self, "Ngor-", name);
    return py::none();
}

// An integer as range() takes it: anything without __index__ is the host's TypeError.
Py_ssize_t arg_count_of(py::handle self) { return fx::index(self.attr("arg_count")); }

// Columns that qualify for argument k, ascending.
py::list qualifying_columns(py::object self, py::object df, Py_ssize_t k, py::object col_names,
                            py::object col_dtypes) {
    // Column k's accepted dtypes come from entry k of datatypes_list. Its constraints from entry k
    // of feat_constraints_list are tested through self.all_fc_satisifed.
    kv::DtypeNames accepted(fx::item(self.attr("datatypes_list"), k), true);
    py::object fcs = fx::item(self.attr("feat_constraints_list"), k);
    return kv::QualifyingPass(df, col_names, col_dtypes, std::move(accepted), self.attr("all_fc_satisifed"), fcs)
        .all();
}

py::object get_candidates_space_descriptor(py::object self, py::object df, py::object col_names,
                                           py::object col_dtypes) {
    df = kv::plain_array(df);
    // The callback gives, for each argument index, its qualifying columns. df is converted once,
    // so every call reuses the same array.
    return kv::descriptor_of(arg_count_of(self),
                             [&](Py_ssize_t k) { return qualifying_columns(self, df, k, col_names, col_dtypes); });
}

// Grows ordered candidate tuples one argument per call, recursing with k + 1 until k reaches
// arg_count, then returns the list. No column repeats within a tuple. With two arguments that both
// accept columns [0, 1], step 0 gives (0,), (1,) and step 1 gives (0, 1), (1, 0).
py::object get_candidates_sub(py::object self, py::object df, py::object current_arg, py::object colids_tuple_list,
                              py::object col_names, py::object col_dtypes) {
    df = kv::plain_array(df);
    const Py_ssize_t k = fx::index(current_arg);
    if (k >= arg_count_of(self)) return colids_tuple_list;
    py::list ids = qualifying_columns(self, df, k, col_names, col_dtypes);
    // An argument with no qualifying column empties the whole result. So does a step where every
    // extension would repeat a column.
    if (ids.empty()) return py::list();
    py::list grown;
    if (k == 0) {
        for (py::handle c : ids) grown.append(py::make_tuple(c));
    } else {
        for (py::handle t : colids_tuple_list)
            for (py::handle c : ids)
                if (!fx::contains(t, c)) grown.append(fx::add(t, py::make_tuple(c)));
    }
    if (grown.empty()) return py::list();
    return get_candidates_sub(self, df, py::int_(k + 1), grown, col_names, col_dtypes);
}

// Starts at argument 0 with an empty list. check_candidate_count then receives the number of
// candidates found.
py::object get_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    df = kv::plain_array(df);
    py::object all = get_candidates_sub(self, df, py::int_(0), py::list(), col_names, col_dtypes);
    kv::check_candidate_count(self, df, col_names, col_dtypes, py::len(all));
    return all;
}

// Ids (2, 0) with names ["a", "b", "c"] give "c___a___"; every name, the last included, is
// followed by "___".
py::str combined_param_name(py::object self, py::object candidate_cols_ids, py::object col_names) {
    py::object text = py::str("");
    for (py::handle c : candidate_cols_ids)
        text = fx::add(fx::add(text, py::str(fx::item(col_names, c))), py::str("___"));
    return text;
}

// The Series passed in are renamed in place to "0", "1", … by position. The concatenated frame's
// columns are those texts, whatever the Series were called before.
py::object get_df_from_tuple_of_series(py::object tofseries) {
    py::list collected;
    const Py_ssize_t n = py::len(tofseries);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object s = fx::item(tofseries, i);
        s.attr("name") = py::str(std::to_string(i));
        collected.append(s);
    }
    return kv::handles().pd_concat(collected, py::arg("axis") = 1);
}

py::object fit(py::object self, py::object X, py::object y, py::object col_names, py::object col_dtypes,
               py::object col_as_json_objects) {
    fx::require_dense(X, "NGor.fit");
    X = kv::plain_array(X);
    kv::FitMemo memo(self);
    kv::ColumnLists lists = kv::fit_column_lists(self, col_names, col_dtypes, col_as_json_objects);
    // A list from fit_capped_candidates replaces candidates_. Full enumeration below runs only
    // while candidates_ is still None.
    py::object capped = kv::fit_capped_candidates(self, X, lists, "candidates_");
    if (!capped.is_none()) {
        // a one-dimensional descriptor decodes to bare column ids
        py::list as_tuples;
        // Decoded ids [3, 5] become [(3,), (5,)]; tuples pass unchanged.
        for (py::handle c : capped)
            as_tuples.append(PyTuple_Check(c.ptr()) ? py::reinterpret_borrow<py::object>(c) : py::make_tuple(c));
        self.attr("candidates_") = as_tuples;
    }
    if (self.attr("candidates_").is_none())
        self.attr("candidates_") = self.attr("get_candidates")(X, lists.names, lists.dtypes);
    // For an estimator, each candidate gets its own object from get_obj_clone_or_new_class_obj,
    // fitted on that candidate's columns alone. tobjects_ is bound before the loop and filled in
    // place, so entry i matches candidates_[i]. When fit returns None, the object itself is kept.
    if (py::object(self.attr("transform_type")).equal(py::str("B"))) {
        py::list tobjects;
        self.attr("tobjects_") = tobjects;
        py::object fun = self.attr("fun"), make = self.attr("get_obj_clone_or_new_class_obj");
        for (py::handle c : self.attr("candidates_")) {
            py::object est = make(fun);
            py::object fitted = est.attr("fit")(kv::columns(X, c));
            tobjects.append(fitted.is_none() ? est : fitted);
        }
    }
    return self;
}

// Binds kv::all_fc_satisfied to this transform's tgraph so the qualifying pass can call it as a
// method.
py::object all_fc_satisifed(py::object self, py::object fcs, py::object dfc, py::object dfcname) {
    return fx::pybool(kv::all_fc_satisfied(self.attr("tgraph"), fcs, dfc, dfcname));
}

// For each candidate, a function is called with one column per argument in candidate order, while
// an estimator uses the fitted object at the same index. The result becomes an array with tuples
// joined, is detached from X, and is split into named columns. The three column lists are set on
// self before safe_computed_columns combines the blocks with X.
py::object transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    fx::require_dense(X, "NGor.transform");
    X = kv::plain_array(X);
    py::object name = self.attr("name"), fun = self.attr("fun");
    py::object src_names = self.attr("col_names_"), src_jsons = self.attr("col_as_json_objects_");
    const bool function = py::object(self.attr("transform_type")).equal(py::str("A"));
    kv::NewColumns cols(src_names, true);
    py::list blocks;
    py::list candidates(self.attr("candidates_"));
    for (size_t i = 0; i < candidates.size(); ++i) {
        py::object c = candidates[i];
        py::object r;
        if (function) {
            // get_obj_clone_or_new_class_obj is called anew for every candidate, not once per
            // transform call.
            py::object f = self.attr("get_obj_clone_or_new_class_obj")(fun);
            py::list args;
            for (py::handle id : c) args.append(fx::column(X, id));
            r = f(*py::tuple(args));
        } else {
            r = fx::item(self.attr("tobjects_"), py::int_(i)).attr("transform")(kv::columns(X, c));
        }
        py::object a = kv::detach_from(kv::result_as_array(r, true), X);
        py::object inner = combined_param_name(self, c, src_names);
        // output j of several is told by an "output_index" entry before the inputs
        cols.add_outputs(blocks, a, name, inner, [&](Py_ssize_t j, py::handle) {
            py::list params;
            // j is -1 for a single output, so no index entry is added. For name "f", candidate (0,
            // 2) and output 1, params are {"output_index": 1}, then column 0's and column 2's
            // descriptions.
            if (j >= 0) {
                py::dict index;
                index["output_index"] = py::int_(j);
                params.append(index);
            }
            for (py::handle id : c) params.append(fx::item(src_jsons, id));
            return kv::function_description(name, params);
        });
    }
    // Set directly rather than through cols.store; these are the same three attributes.
    self.attr("new_column_dtypes_") = cols.dtypes();
    self.attr("new_column_names_") = cols.names();
    self.attr("new_column_as_json_objects_") = cols.descriptions();
    return self.attr("safe_computed_columns")(blocks, X, return_new_cols_only);
}

}  // namespace
}  // namespace ngor

constexpr const char *kNGorDoc = R"doc(New columns from a function or an estimator of N columns.

Parameters
----------
fun : callable, class or estimator
    With callable ``fit`` and ``transform`` it is an estimator copied and fitted per
    candidate; otherwise it is called with the candidate's columns as arguments.
name : str or None
    Stem of the new column names; ``fun.__name__`` when None.
arg_count : int
    Number of columns per candidate, at least 1.
datatypes_list, feat_constraints_list : list
    Per argument, its datatype categories and its predicates.
tgraph, apply_all, col_names, col_dtypes, col_as_json_objects
    As for ``UX1``.

Attributes
----------
candidates_ : list of tuple
    The chosen candidates, one column index per argument.
tobjects_ : list
    For an estimator, one fitted copy per candidate.
)doc";

// The class is kept in NGor so ngor_init can pass it to init_with_column_lists.
// get_df_from_tuple_of_series is static, so result_as_array reaches it through the module's NGor
// attribute.
void register_ngor(py::module_ &m) {
    using namespace ngor;
    // covered by tests/morvane/transforms/karvel/test_ngor.py
    NGor = fx::leak(
        kv::TransformClass(m, "NGor", kNGorDoc)
            .init(&ngor_init, py::arg("fun"), py::arg("name"), py::arg("arg_count"), py::arg("datatypes_list"),
                  py::arg("feat_constraints_list"))
            .transform(&transform)
            .descriptor(&get_candidates_space_descriptor)
            .candidates(&get_candidates)
            .def("get_candidates_sub", &get_candidates_sub, py::arg("self"), py::arg("df"), py::arg("current_arg"),
                 py::arg("colids_tuple_list"), py::arg("col_names"), py::arg("col_dtypes"))
            .def("combined_param_name", &combined_param_name, py::arg("self"), py::arg("candidate_cols_ids"),
                 py::arg("col_names"))
            .namestr()
            .def_static("get_df_from_tuple_of_series", &get_df_from_tuple_of_series, py::arg("tofseries"))
            .fit(&fit)
            .def("all_fc_satisifed", &all_fc_satisifed, py::arg("self"), py::arg("fcs"), py::arg("dfc"),
                 py::arg("dfcname"))
            // new columns take the input's float dtype, NaN among them made 0; columns no
            // datatype selects, texts among them, pass through
            .tags(fx::Tags().preserves_floats().allow_nan().string())
            .finish());
}
