// fenrix_libs.morvane.transforms.karvel -- UX1: a numeric function of one column
#include "karvel.hpp"

namespace {

py::handle UX1;

py::object ux1_init(py::object self, py::object fun, py::object name, py::object datatypes,
                    py::object feat_constraints, py::object tgraph, py::object apply_all,
                    py::object col_names, py::object col_dtypes, py::object col_as_json_objects) {
    kv::call_super_init(UX1, self);
    self.attr("fun") = fun;
    self.attr("tgraph") = tgraph;
    self.attr("apply_all") = apply_all;
    self.attr("col_names") = col_names;
    self.attr("col_dtypes") = col_dtypes;
    self.attr("col_as_json_objects") = col_as_json_objects;
    self.attr("name") = name;
    self.attr("datatypes") = datatypes;
    self.attr("feat_constraints") = feat_constraints;
    if (name.is_none()) self.attr("name") = fun.attr("__name__");
    if (feat_constraints.is_none()) self.attr("feat_constraints") = py::list();
    kv::set_identity(self, "UX1-", self.attr("name"));
    return py::none();
}

// Indices of the qualifying columns, ascending. The descriptor names column i by
// the entry aligned with the end of col_names, the enumeration by entry i.
py::list qualifying_columns(py::object self, py::object df, py::object col_names, py::object col_dtypes,
                            bool end_aligned) {
    kv::QualifyingPass pass(df, col_names, col_dtypes, kv::DtypeNames(self.attr("datatypes"), true),
                            self.attr("all_fc_satisifed"));
    pass.names_end_aligned = end_aligned;
    pass.on_unreadable_dtype = [&](Py_ssize_t i) {
        fx::log_obj(fx::level::DEBUG, py::int_(pass.width()));
        fx::log_obj(fx::level::DEBUG, kv::column(df, i));
    };
    return pass.all();
}

py::object get_candidates_space_descriptor(py::object self, py::object df, py::object col_names,
                                           py::object col_dtypes) {
    py::object desc = fx::module_attr("CandidatesSpaceDescriptor")();
    desc.attr("add_dimension_spec")(qualifying_columns(self, df, col_names, col_dtypes, true));
    return desc;
}

py::list get_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    py::list ids = qualifying_columns(self, df, col_names, col_dtypes, false);
    py::object desc = self.attr("get_candidates_space_descriptor")(df, col_names, col_dtypes);
    FX_ASSERT_NOMSG(desc.attr("get_size")().equal(py::int_(py::len(ids))));
    return ids;
}

py::object fit(py::object self, py::object X, py::object y, py::object col_names, py::object col_dtypes,
               py::object col_as_json_objects) {
    kv::FitMemo memo(self);
    kv::ColumnLists lists = kv::fit_column_lists(self, col_names, col_dtypes, col_as_json_objects);
    if (!kv::fit_colids(self, X, lists)) return py::none();
    return self;
}

py::object all_fc_satisifed(py::object self, py::object dfc, py::object col_name) {
    return fx::pybool(kv::all_fc_satisfied(self.attr("tgraph"), self.attr("feat_constraints"), dfc, col_name));
}

py::object exec_tr(py::object self, py::object colid, py::object df_) {
    py::object out = kv::add_trailing_axis(self.attr("fun")(kv::column(df_, colid)));
    return kv::clean(kv::detach_from(out, df_));
}

py::object transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    FX_ASSERT_NOMSG(kv::is_ndarray(X));
    if (kv::single_column_transform_refused(self, X)) return py::none();
    py::list colids(fx::snapshot(self.attr("colids_")));  // our own copy: `fun` may change colids_
    py::list new_cols = kv::run_candidates(self, X, n_jobs, colids);

    py::object name = self.attr("name");
    py::object src_names = self.attr("col_names_"), src_jsons = self.attr("col_as_json_objects_");
    kv::NewColumns cols(src_names, false);
    for (size_t k = 0; k < colids.size(); ++k) {
        py::handle c = colids[k];
        py::object src = kv::item(src_names, c), src_json = kv::item(src_jsons, c);
        cols.name(kv::call_name(name, src));
        cols.describe(new_cols[k].attr("dtype"), kv::function_description(name, py::list(py::make_tuple(src_json))));
    }
    cols.store(self);
    return self.attr("safe_computed_columns")(new_cols, X, return_new_cols_only);
}

}  // namespace

constexpr const char *kUX1Doc = R"doc(New columns from a numeric function of one column.

Parameters
----------
fun : callable
    Takes one column (a one-dimensional array) and returns an array of its length.
name : str, default None
    The function's name in new column names and descriptions; ``fun.__name__`` when None.
datatypes : list of str
    Datatype categories ("numeric", "int", "integer", "float") or dtype names a column must have.
feat_constraints : list of callable, default None
    Predicates over one column; a column qualifies when none answers False.
tgraph : object, default None
    The caller's transform graph: constraint cache, candidate cap and pool switch.
apply_all : bool, default True
    False: the array must have one column, which is used without any test.
col_names, col_dtypes, col_as_json_objects : list, default None
    Default column lists for ``fit``.

Attributes
----------
colids_ : list of int
    The chosen columns, ascending.
new_column_names_, new_column_dtypes_, new_column_as_json_objects_ : list
    Names, dtypes and descriptions of the columns the last ``transform`` added.
)doc";

void register_ux1(py::module_ &m) {
    // covered by tests/morvane/transforms/karvel/test_ux1.py
    UX1 = fx::leak(
        fx::ClassBuilder(m, "UX1", py::make_tuple(kv::h().MorvaneTransformer), kUX1Doc)
            .def("__init__", &ux1_init, py::arg("self"), py::arg("fun"), py::arg("name") = py::none(),
                 py::arg("datatypes") = py::none(), py::arg("feat_constraints") = py::none(),
                 py::arg("tgraph") = py::none(), py::arg("apply_all") = true,
                 py::arg("col_names") = py::none(), py::arg("col_dtypes") = py::none(),
                 py::arg("col_as_json_objects") = py::none())
            .def("transform", &transform, py::arg("self"), py::arg("X"), py::arg("n_jobs") = 1,
                 py::arg("return_new_cols_only") = false)
            .def("get_candidates_space_descriptor", &get_candidates_space_descriptor, py::arg("self"),
                 py::arg("df"), py::arg("col_names"), py::arg("col_dtypes"))
            .def("get_candidates", &get_candidates, py::arg("self"), py::arg("df"), py::arg("col_names"),
                 py::arg("col_dtypes"))
            .def("namestr", &kv::namestr, py::arg("self"), py::arg("obj"), py::arg("namespace"))
            .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y"), py::arg("col_names") = py::none(),
                 py::arg("col_dtypes") = py::none(), py::arg("col_as_json_objects") = py::none())
            .def("all_fc_satisifed", &all_fc_satisifed, py::arg("self"), py::arg("dfc"), py::arg("col_name"))
            .def("exec_tr", &exec_tr, py::arg("self"), py::arg("colid"), py::arg("df_"))
            .finish());
}
