// fenrix_libs.morvane.transforms.karvel -- TB2: an estimator fitted per column pair of a frame
#include "karvel.hpp"

#include <pybind11/numpy.h>

namespace tb2 {
namespace {

py::handle TB2;

py::object tb2_init(py::object self, py::object tans_class, py::object name, py::object datatypes1,
                    py::object feat_constraints1, py::object datatypes2, py::object feat_constraints2,
                    py::object tgraph, py::object apply_all) {
    kv::call_super_init(TB2, self);
    self.attr("apply_all") = apply_all;
    self.attr("tgraph") = tgraph;
    self.attr("tans_class") = tans_class;
    self.attr("name") = kv::name_or(name, tans_class);
    self.attr("datatypes1") = datatypes1;
    self.attr("datatypes2") = datatypes2;
    self.attr("feat_constraints1") = kv::or_new_list(feat_constraints1);
    self.attr("feat_constraints2") = kv::or_new_list(feat_constraints2);
    kv::set_identity(self, "TB2-", name);
    return py::none();
}

// Whether the column under `label` qualifies for argument 1 or 2.
bool qualifies(py::handle self, py::handle df, py::handle label, int arg) {
    py::object col = fx::item(df, label);
    py::object names = self.attr(arg == 1 ? "datatypes1" : "datatypes2");
    if (!fx::contains(names, py::str(fx::forms::plain_dtype(col.attr("dtype"))))) return false;
    return fx::truthy(self.attr(arg == 1 ? "all_fc1_satisifed" : "all_fc2_satisifed")(col));
}

py::object get_candidates_space_descriptor(py::object self, py::object df, py::object col_names,
                                           py::object col_dtypes) {
    df = kv::plain_table(df);
    // list(df.columns): our own list, since the constraints run host code
    py::list labels = fx::new_list(df.attr("columns"));
    return kv::descriptor_of(2, [&](Py_ssize_t k) {
        py::list ids;
        for (py::handle a : labels)
            if (qualifies(self, df, a, static_cast<int>(k) + 1)) ids.append(a);
        return ids;
    });
}

py::list get_candidates(py::object self, py::object df) {
    df = kv::plain_table(df);
    py::list labels = fx::new_list(df.attr("columns"));  // our own list, as above
    py::list pairs;
    for (py::handle a : labels) {
        if (!qualifies(self, df, a, 1)) continue;
        for (py::handle b : labels) {
            if (py::reinterpret_borrow<py::object>(b).equal(py::reinterpret_borrow<py::object>(a))) continue;
            if (qualifies(self, df, b, 2)) pairs.append(py::make_tuple(a, b));
        }
    }
    return pairs;
}

py::object fit(py::object self, py::object X, py::object y) {
    fx::require_dense(X, "TB2.fit");
    self.attr("datatypes1") = kv::resolve_datatypes(self.attr("datatypes1"));
    self.attr("datatypes2") = kv::resolve_datatypes(self.attr("datatypes2"));
    py::object df = kv::handles().pd_DataFrame(kv::plain_table(X));
    self.attr("col_id_pairs_") = self.attr("get_candidates")(df);
    py::object cap = kv::candidate_cap(self);
    if (!cap.is_none())
        self.attr("col_id_pairs_") = self.attr("reduce_count_of_candidates")(self.attr("col_id_pairs_"), cap);
    py::list tobjects;
    self.attr("tobjects_") = tobjects;
    py::object tans_class = self.attr("tans_class");
    for (py::handle pair : self.attr("col_id_pairs_")) {
        py::object est = tans_class();
        py::list both = fx::list_of({fx::item(pair, 0), fx::item(pair, 1)});
        py::object fitted = est.attr("fit")(fx::item(df, both));  // one frame of the two columns
        tobjects.append(fitted.is_none() ? est : fitted);
    }
    return self;
}

py::object all_fc1_satisifed(py::object self, py::object dfc) {
    return fx::pybool(kv::all_fc_satisfied(self.attr("tgraph"), self.attr("feat_constraints1"), dfc, dfc.attr("name")));
}
py::object all_fc2_satisifed(py::object self, py::object dfc) {
    return fx::pybool(kv::all_fc_satisfied(self.attr("tgraph"), self.attr("feat_constraints2"), dfc, dfc.attr("name")));
}

// One-column frame of the column at `position`, under its label and the frame's row labels.
py::object frame_of(py::handle df, py::handle position) {
    return fx::item(df.attr("iloc"), py::make_tuple(kv::handles().all_rows, fx::list_of({position})));
}

py::object as_frame(py::object r) {
    const std::string kind = kv::type_name(r);
    if (kind == "Series") return kv::handles().pd_DataFrame(r.attr("values"));
    if (kind == "csr_matrix") return kv::handles().pd_DataFrame(r.attr("toarray")());
    return kv::handles().pd_DataFrame(r);
}

// frame.replace(values, 0), with the downcasting of object columns that pandas
// before 3 did silently made explicit, so no FutureWarning reaches the caller.
py::object replace_in_frame(py::object frame, py::object values) {
    if (!kv::handles().pandas_before_3) return frame.attr("replace")(values, 0).attr("infer_objects")();
    py::object ctx = fx::module_attr("pd").attr("option_context")("future.no_silent_downcasting", true);
    py::object out = fx::with_scope(ctx, [&] { return frame.attr("replace")(values, 0); });
    return out.attr("infer_objects")(py::arg("copy") = false);
}

// A categorical column as pandas 2's replace leaves it: a category among `values`
// becomes 0 (merged into the category 0 where there is one, else in the first
// such category's place), codes follow their categories and nulls stay null.
// pandas 3 sets the cells instead, nulls among them, and refuses a 0 that is not
// a category.
py::object replace_in_categories(py::object column, py::object values) {
    const kv::Handles &h = kv::handles();
    py::object np = fx::module_attr("np");
    py::object cat = column.attr("cat");
    py::object categories = cat.attr("categories");
    py::array_t<bool, py::array::forcecast> hit(categories.attr("isin")(values));
    const Py_ssize_t k = hit.size();
    auto hits = hit.unchecked<1>();
    bool any = false;
    for (Py_ssize_t i = 0; i < k; ++i) any = any || hits(i);
    if (!any) return column;
    py::object zero = py::int_(0);
    // where a category 0 is, the replaced categories join it
    const Py_ssize_t zero_at = fx::index(fx::item(categories.attr("get_indexer")(fx::list_of({zero})), 0));
    py::array_t<int64_t> code_map(k + 1);  // the last entry maps a null's code -1 to itself
    auto map = code_map.mutable_unchecked<1>();
    py::list firsts;  // per new category, the old category giving its place
    int64_t zero_slot = -1;
    for (Py_ssize_t i = 0; i < k; ++i) {
        if (hits(i) && zero_at >= 0) continue;  // mapped below, once the slot of 0 is known
        if (hits(i) && zero_slot >= 0) {
            map(i) = zero_slot;
            continue;
        }
        const auto slot = static_cast<int64_t>(py::len(firsts));
        if (hits(i) || i == zero_at) zero_slot = slot;
        map(i) = slot;
        firsts.append(py::int_(i));
    }
    for (Py_ssize_t i = 0; i < k; ++i)
        if (hits(i) && zero_at >= 0) map(i) = zero_slot;
    map(k) = -1;
    py::object renamed = categories.attr("where")(np.attr("logical_not")(hit), zero).attr("take")(firsts);
    py::object codes = fx::item(code_map, cat.attr("codes").attr("to_numpy")());
    py::object dtype = h.pd_CategoricalDtype(renamed, py::arg("ordered") = cat.attr("ordered"));
    return h.pd_Categorical.attr("from_codes")(codes, py::arg("dtype") = dtype);
}

// Every NaN and infinity of the frame made 0, as pandas 2's frame.replace does.
py::object replace_missing(py::object frame) {
    const kv::Handles &h = kv::handles();
    py::object np = fx::module_attr("np");
    py::object inf = np.attr("inf");
    py::list values = fx::list_of({np.attr("nan"), inf, -inf});
    py::list categorical, others;
    Py_ssize_t j = 0;
    for (py::handle dtype : fx::snapshot(frame.attr("dtypes"))) {
        (fx::isinstance(dtype, h.pd_CategoricalDtype) ? categorical : others).append(py::int_(j));
        ++j;
    }
    if (categorical.empty()) return replace_in_frame(frame, values);
    py::object iloc = frame.attr("iloc");
    py::object out = replace_in_frame(fx::item(iloc, py::make_tuple(h.all_rows, others)), values);
    py::object labels = frame.attr("columns");
    for (py::handle position : categorical) {  // in increasing order: each lands at its place
        py::object column = fx::item(iloc, py::make_tuple(h.all_rows, position));
        out.attr("insert")(position, fx::item(labels, position), replace_in_categories(column, values),
                           py::arg("allow_duplicates") = true);
    }
    return out;
}

py::object transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    fx::require_dense(X, "TB2.transform");
    const kv::Handles &h = kv::handles();
    py::object df = h.pd_DataFrame(kv::plain_table(X));
    py::object labels = df.attr("columns");
    py::object name = self.attr("name");
    py::list pairs(self.attr("col_id_pairs_"));
    py::object tobjects = self.attr("tobjects_");
    // New columns are gathered and joined to the input once: the names and values
    // equal those of appending them one by one, without fragmenting the frame.
    py::list taken(labels);
    py::list new_names, new_values;
    for (size_t i = 0; i < pairs.size(); ++i) {
        py::object a = fx::item(pairs[i], 0), b = fx::item(pairs[i], 1);
        py::object r = fx::item(tobjects, py::int_(i)).attr("transform")(frame_of(df, a), frame_of(df, b));
        py::object rf = as_frame(r);
        py::object inner = fx::add(fx::add(py::str(fx::item(labels, a)), py::str("__")), py::str(fx::item(labels, b)));
        py::list out_labels(rf.attr("columns"));
        for (size_t pos = 0; pos < out_labels.size(); ++pos) {
            py::object c = out_labels[pos];
            py::object proposed = out_labels.size() == 1
                                      ? kv::call_name(name, inner)
                                      : kv::call_name(fx::add(fx::add(name, py::str("_")), py::str(c)), inner);
            py::object unique = kv::data_utils().attr("get_unique_column_name")(proposed, taken);
            taken.append(unique);
            new_names.append(unique);
            py::object column = fx::item(rf.attr("iloc"), py::make_tuple(h.all_rows, py::int_(pos)));
            new_values.append(column.attr("values"));
        }
    }
    py::object result;
    if (new_names.empty()) {
        result = df.attr("copy")(py::arg("deep") = false);
    } else {
        py::dict block;
        for (size_t k = 0; k < new_names.size(); ++k) block[new_names[k]] = new_values[k];
        py::object added = h.pd_DataFrame(block, py::arg("index") = df.attr("index"));
        result = h.pd_concat(py::make_tuple(df, added), py::arg("axis") = 1);
    }
    result = replace_missing(result);
    if (fx::truthy(result.attr("isnull")().attr("values").attr("any")())) {
        fx::log_lazy(fx::level::DEBUG, [&] {
            return fx::add(fx::add(fx::add(fx::add(py::str("Null values in newly transformed df through "), py::str(name)),
                                           py::str(" : ")),
                                   py::str(fx::pybool(true))),
                           py::str(" "));
        });
    }
    return result;
}

}  // namespace
}  // namespace tb2

constexpr const char *kTB2Doc = R"doc(New columns from an estimator fitted on each qualifying pair of columns.

Works on a data frame built from the array and returns a data frame: the input
columns followed by the new ones, with NaN and infinite values set to 0.

Parameters
----------
tans_class : class
    Built without arguments once per pair; ``fit`` takes a frame of the two
    columns, ``transform`` the two columns as one-column frames.
name : str or None
    Stem of the new column names; the class's name when None.
datatypes1, datatypes2 : list of str
    Datatype categories or dtype names of the first and the second column.
feat_constraints1, feat_constraints2 : list of callable or None
    Predicates over one column, per argument.
tgraph : object, default None
    The caller's transform graph.
apply_all : bool, default True
    Kept for the caller.

Attributes
----------
col_id_pairs_ : list of tuple
    The chosen pairs of column labels.
tobjects_ : list
    One fitted estimator per pair.
)doc";

void register_tb2(py::module_ &m) {
    using namespace tb2;
    // covered by tests/morvane/transforms/karvel/test_tb2.py
    TB2 = fx::leak(
        kv::TransformClass(m, "TB2", kTB2Doc)
            .def("__init__", &tb2_init, py::arg("self"), py::arg("tans_class"), py::arg("name"), py::arg("datatypes1"),
                 py::arg("feat_constraints1"), py::arg("datatypes2"), py::arg("feat_constraints2"),
                 py::arg("tgraph") = py::none(), py::arg("apply_all") = true)
            .transform(&transform)
            .descriptor(&get_candidates_space_descriptor)
            .def("get_candidates", &get_candidates, py::arg("self"), py::arg("df"))
            .namestr()
            .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y"))
            .def("all_fc1_satisifed", &all_fc1_satisifed, py::arg("self"), py::arg("dfc"))
            .def("all_fc2_satisifed", &all_fc2_satisifed, py::arg("self"), py::arg("dfc"))
            // new columns take the input's float dtype, NaN among them made 0; columns no
            // datatype selects, texts among them, pass through
            .tags(fx::Tags().preserves_floats().allow_nan().string())
            .finish());
}
