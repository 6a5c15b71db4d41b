// fenrix_libs.morvane.transforms.karvel -- UX2: a numeric function of a pair of columns
#include "karvel.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace {

py::handle UX2;

py::object ux2_init(py::object self, py::object fun, py::object name, py::object datatypes1,
                    py::object feat_constraints1, py::object datatypes2, py::object feat_constraints2,
                    py::object tgraph, py::object apply_all, py::object col_names, py::object col_dtypes,
                    py::object col_as_json_objects) {
    kv::init_with_column_lists(UX2, self, col_names, col_dtypes, col_as_json_objects);
    self.attr("apply_all") = apply_all;
    self.attr("fun") = fun;
    self.attr("tgraph") = tgraph;
    self.attr("name") = kv::name_or(name, fun);
    self.attr("datatypes1") = datatypes1;
    self.attr("datatypes2") = datatypes2;
    self.attr("feat_constraints1") = kv::or_new_list(feat_constraints1);
    self.attr("feat_constraints2") = kv::or_new_list(feat_constraints2);
    kv::set_identity(self, "UX2-", name);
    return py::none();
}

// The qualifying-column test of argument 1 or 2, for one pass. The first
// argument's passes log the names and the column of an unreadable dtype.
kv::QualifyingPass argument_pass(py::object self, py::object df, py::object col_names, py::object col_dtypes,
                                 int arg) {
    py::object test = self.attr(arg == 1 ? "all_fc1_satisifed" : "all_fc2_satisifed");
    kv::DtypeNames accepted(self.attr(arg == 1 ? "datatypes1" : "datatypes2"), true);
    kv::QualifyingPass pass(df, col_names, col_dtypes, std::move(accepted), test);
    if (arg == 1)
        pass.on_unreadable_dtype = [df, col_names](Py_ssize_t i) {
            fx::log_obj(fx::level::DEBUG, col_names);
            fx::log_obj(fx::level::DEBUG, kv::column(df, i));
        };
    return pass;
}

py::object get_candidates_space_descriptor(py::object self, py::object df, py::object col_names,
                                           py::object col_dtypes) {
    py::object desc = fx::module_attr("CandidatesSpaceDescriptor")();
    py::list first = argument_pass(self, df, col_names, col_dtypes, 1).all();
    py::list second = argument_pass(self, df, col_names, col_dtypes, 2).all();
    desc.attr("add_dimension_spec")(first);
    desc.attr("add_dimension_spec")(second);
    return desc;
}

py::list get_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> pairs;
    kv::QualifyingPass t1 = argument_pass(self, df, col_names, col_dtypes, 1);
    kv::QualifyingPass t2 = argument_pass(self, df, col_names, col_dtypes, 2);
    const Py_ssize_t width = t1.width();
    for (Py_ssize_t i = 0; i < width; ++i) {
        if (!t1.qualifies(i)) continue;
        // the second-argument tests run again for every first column
        for (Py_ssize_t j = 0; j < width; ++j)
            if (j != i && t2.qualifies(j)) pairs.emplace_back(i, j);
    }
    py::object desc = self.attr("get_candidates_space_descriptor")(df, col_names, col_dtypes);
    FX_ASSERT_NOMSG(desc.attr("get_size")().equal(py::int_(pairs.size())));

    py::object commutative = fx::module_attr("TransformBase").attr("GetCommutativeTransformNames")();
    if (kv::contains(commutative, self.attr("name"))) {
        // (a, b) and (b, a) are one candidate: keep (smaller, larger) once, sorted
        std::set<std::pair<Py_ssize_t, Py_ssize_t>> unordered;
        for (auto &p : pairs) unordered.insert({std::min(p.first, p.second), std::max(p.first, p.second)});
        pairs.assign(unordered.begin(), unordered.end());
    }
    py::list out;
    for (auto &p : pairs) out.append(py::make_tuple(py::int_(p.first), py::int_(p.second)));
    return out;
}

py::object exec_tr(py::object self, py::object i, py::object df_) {
    py::object pair = kv::item(self.attr("colid_pairs_"), i);
    py::object out = self.attr("fun")(kv::column(df_, kv::item(pair, 0)), kv::column(df_, kv::item(pair, 1)));
    out = kv::add_trailing_axis(out);
    return kv::clean(kv::detach_from(out, df_));
}

py::object fit(py::object self, py::object X, py::object y, py::object col_names, py::object col_dtypes,
               py::object col_as_json_objects) {
    kv::FitMemo memo(self);
    kv::ColumnLists lists = kv::fit_column_lists(self, col_names, col_dtypes, col_as_json_objects);
    self.attr("datatypes1") = kv::resolve_datatypes(self.attr("datatypes1"));
    self.attr("datatypes2") = kv::resolve_datatypes(self.attr("datatypes2"));
    self.attr("colid_pairs_") = kv::fit_capped_candidates(self, X, lists, "colid_pairs_");
    if (self.attr("colid_pairs_").is_none()) {
        py::object pairs = self.attr("get_candidates")(X, lists.names, lists.dtypes);
        py::list copies;
        self.attr("colid_pairs_") = copies;
        for (py::handle p : pairs) copies.append(py::make_tuple(kv::item(p, 0), kv::item(p, 1)));
    }
    return self;
}

py::object all_fc1_satisifed(py::object self, py::object dfc, py::object dfcname) {
    return fx::pybool(kv::all_fc_satisfied(self.attr("tgraph"), self.attr("feat_constraints1"), dfc, dfcname));
}
py::object all_fc2_satisifed(py::object self, py::object dfc, py::object dfcname) {
    return fx::pybool(kv::all_fc_satisfied(self.attr("tgraph"), self.attr("feat_constraints2"), dfc, dfcname));
}

py::object transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    py::list pairs(self.attr("colid_pairs_"));
    py::list new_cols = kv::run_candidates(self, X, n_jobs, kv::positions(pairs.size()));

    py::object name = self.attr("name");
    py::object src_names = self.attr("col_names_"), src_jsons = self.attr("col_as_json_objects_");
    kv::NewColumns cols(src_names, true);
    for (size_t i = 0; i < new_cols.size(); ++i) {
        py::object pair = pairs[i];
        py::object c1 = kv::item(pair, 0), c2 = kv::item(pair, 1);
        py::object n1 = kv::item(src_names, c1), n2 = kv::item(src_names, c2);
        py::object j1 = kv::item(src_jsons, c1), j2 = kv::item(src_jsons, c2);
        py::object inner = fx::add(fx::add(py::str(n1), py::str("__")), py::str(n2));
        cols.name(kv::call_name(name, inner));
        cols.describe(new_cols[i].attr("dtype"), kv::function_description(name, py::list(py::make_tuple(j1, j2))));
    }
    cols.store(self);
    return self.attr("safe_computed_columns")(new_cols, X, return_new_cols_only);
}

}  // namespace

constexpr const char *kUX2Doc = R"doc(New columns from a numeric function of two columns.

Every ordered pair of distinct columns whose first column qualifies for the first
argument and whose second column qualifies for the second is a candidate; for the
commutative names ("product", "min", "max", "sum") a pair and its mirror count once.

Parameters
----------
fun : callable
    Takes two columns and returns an array of their length.
name : str or None
    The function's name in new column names; ``fun.__name__`` when None.
datatypes1, datatypes2 : list of str
    Datatype categories or dtype names of the first and the second argument.
feat_constraints1, feat_constraints2 : list of callable or None
    Predicates over one column, per argument.
tgraph : object, default None
    The caller's transform graph.
apply_all : bool, default True
    Kept for the caller; pairs are always chosen among all columns.
col_names, col_dtypes, col_as_json_objects : list, default None
    Default column lists for ``fit``.

Attributes
----------
colid_pairs_ : list of tuple
    The chosen pairs of column indices.
)doc";

void register_ux2(py::module_ &m) {
    // covered by tests/morvane/transforms/karvel/test_ux2.py
    UX2 = fx::leak(
        fx::ClassBuilder(m, "UX2", py::make_tuple(kv::h().MorvaneTransformer), kUX2Doc)
            .def("__init__", &ux2_init, py::arg("self"), py::arg("fun"), py::arg("name"), py::arg("datatypes1"),
                 py::arg("feat_constraints1"), py::arg("datatypes2"), py::arg("feat_constraints2"),
                 py::arg("tgraph") = py::none(), py::arg("apply_all") = true, py::arg("col_names") = py::none(),
                 py::arg("col_dtypes") = py::none(), py::arg("col_as_json_objects") = py::none())
            .def("transform", &transform, py::arg("self"), py::arg("X"), py::arg("n_jobs") = 1,
                 py::arg("return_new_cols_only") = false)
            .def("get_candidates_space_descriptor", &get_candidates_space_descriptor, py::arg("self"),
                 py::arg("df"), py::arg("col_names"), py::arg("col_dtypes"))
            .def("get_candidates", &get_candidates, py::arg("self"), py::arg("df"), py::arg("col_names"),
                 py::arg("col_dtypes"))
            .def("exec_tr", &exec_tr, py::arg("self"), py::arg("i"), py::arg("df_"))
            .def("namestr", &kv::namestr, py::arg("self"), py::arg("obj"), py::arg("namespace"))
            .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y"), py::arg("col_names") = py::none(),
                 py::arg("col_dtypes") = py::none(), py::arg("col_as_json_objects") = py::none())
            .def("all_fc1_satisifed", &all_fc1_satisifed, py::arg("self"), py::arg("dfc"), py::arg("dfcname"))
            .def("all_fc2_satisifed", &all_fc2_satisifed, py::arg("self"), py::arg("dfc"), py::arg("dfcname"))
            .finish());
}
