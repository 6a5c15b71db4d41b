// fenrix_libs.morvane.transforms.karvel -- feature selection: ranking selectors, analyser, dropping
//
// QV1 and QV2 keep a must-keep list plus the best-ranked other columns, VEXO
// condenses the non-significant columns into the leading components of an
// analyser, FS3 drops listed columns and MakeDFReady keeps a frame's numeric
// columns. Every class keeps its state in the instance __dict__.
#include "catalogue_selection.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace {

struct Handles {
    py::handle super_type, slice_all, neg_inf, float64_type;
    py::handle QV1, QV2, VEXO, FS3;  // the classes, once built
} g;

// ---------------------------------------------------------------- kernels

// Positions chosen by repeated passes that take the first strictly greatest
// score and stop at minus infinity, at most k of them. Without NaN the passes
// pick the stable descending order, so one sort replaces k scans; a NaN never
// wins a comparison, so with one present the passes are walked as they are.
std::vector<Py_ssize_t> top_positions(std::vector<double> s, size_t k) {
    const double neg_inf = -std::numeric_limits<double>::infinity();
    std::vector<Py_ssize_t> chosen;
    if (s.empty()) return chosen;
    const bool has_nan = std::any_of(s.begin(), s.end(), [](double v) { return std::isnan(v); });
    if (!has_nan) {
        std::vector<Py_ssize_t> order(s.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](Py_ssize_t a, Py_ssize_t b) { return s[a] > s[b]; });
        for (Py_ssize_t i : order) {
            if (chosen.size() >= k || s[i] == neg_inf) break;
            chosen.push_back(i);
        }
        return chosen;
    }
    for (size_t pass = 0; pass < k; ++pass) {
        size_t best = 0;
        for (size_t j = 1; j < s.size(); ++j)
            if (s[j] > s[best]) best = j;
        if (s[best] == neg_inf) break;
        chosen.push_back(static_cast<Py_ssize_t>(best));
        s[best] = neg_inf;
    }
    return chosen;
}

// ---------------------------------------------------------------- helpers

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// `a OP b` as a Python `if` sees it: the result's truth value (numpy's bool too)
bool compare_truth(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return fx::truthy(py::reinterpret_steal<py::object>(r));
}

// The value of a score when every comparison on it is a comparison of doubles:
// floats (numpy's float64 among them) and ints small enough to be exact.
bool as_exact_double(PyObject *o, double &out) {
    if (PyFloat_CheckExact(o) || Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(g.float64_type.ptr())) {
        out = PyFloat_AsDouble(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        constexpr long long kExact = 1LL << 53;
        if (overflow || v > kExact || v < -kExact) return false;
        out = static_cast<double>(v);
        return true;
    }
    return false;
}

// X[:, cols]
py::object take_columns(py::handle X, py::handle cols) {
    PyObject *r = PyObject_GetItem(X.ptr(), py::make_tuple(g.slice_all, cols).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object uuid_text() { return py::str(fx::module_attr("uuid").attr("uuid4")()); }

void base_init(py::handle cls, py::handle self) { g.super_type(cls, self).attr("__init__")(); }

// ---------------------------------------------------------------- QV1 / QV2: shared steps

// NaN scores count as 0, so that one NaN cannot pull the mean to NaN and leave
// no column above it. Returns the scores unchanged when none is NaN.
py::object scores_without_nan(py::object scores) {
    py::object nan_mask = fx::module_attr("np").attr("isnan")(scores);
    if (!fx::truthy(nan_mask.attr("any")())) return scores;
    py::list flags = nan_mask.attr("tolist")();
    py::list out;
    py::int_ zero(0);
    Py_ssize_t i = 0;
    for (py::handle s : scores) out.append(fx::truthy(flags[i++]) ? py::handle(zero) : s);
    return std::move(out);
}

// How many columns to choose by score besides the must-keep ones.
py::object count_to_keep(py::handle self, py::handle X, py::handle scores) {
    py::object a = self.attr("additional_col_count_to_keep");
    py::int_ one(1), zero(0);
    if (compare_truth(a, one, Py_GE)) return a;
    if (compare_truth(zero, a, Py_LT) && compare_truth(a, one, Py_LT)) {
        py::object n = X.attr("shape")[py::int_(1)];
        py::int_ m(py::len(self.attr("cols_ids_must_keep")));
        PyObject *others = PyNumber_Subtract(n.ptr(), m.ptr());
        if (!others) throw py::error_already_set();
        PyObject *share = PyNumber_Multiply(others, a.ptr());
        Py_DECREF(others);
        if (!share) throw py::error_already_set();
        PyObject *k = PyNumber_Long(share);
        Py_DECREF(share);
        if (!k) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(k);
    }
    py::object mean = fx::module_attr("np").attr("mean")(scores);
    Py_ssize_t above = 0;
    for (py::handle s : scores)
        if (compare_truth(s, mean, Py_GT)) ++above;
    return py::int_(above);
}

py::object find_k_top_indices(py::object self, py::object fs_scores) {
    // a copy: the caller's scores stay as they are (py::list(obj) would share a list)
    py::list scores = py::reinterpret_steal<py::list>(PySequence_List(fs_scores.ptr()));
    if (!scores) throw py::error_already_set();
    py::list keep;
    self.attr("cols_to_keep_final_") = keep;
    for (py::handle c : self.attr("cols_ids_must_keep")) {
        keep.append(c);
        if (PyObject_SetItem(scores.ptr(), c.ptr(), g.neg_inf.ptr()) < 0) throw py::error_already_set();
    }
    // range(k_): a float count fails here with the host's TypeError
    PyObject *k_index = PyNumber_Index(self.attr("k_").ptr());
    if (!k_index) throw py::error_already_set();
    Py_ssize_t k = PyNumber_AsSsize_t(k_index, nullptr);  // clamps a huge count
    Py_DECREF(k_index);
    if (k < 0) k = 0;

    const Py_ssize_t n = PyList_GET_SIZE(scores.ptr());
    std::vector<double> values(static_cast<size_t>(n));
    bool numeric = true;
    for (Py_ssize_t i = 0; i < n && numeric; ++i)
        numeric = as_exact_double(PyList_GET_ITEM(scores.ptr(), i), values[static_cast<size_t>(i)]);
    if (numeric) {
        for (Py_ssize_t pos : top_positions(std::move(values), static_cast<size_t>(k)))
            keep.append(py::int_(pos));
    } else if (n > 0) {
        // Scores of other types: the same passes with the host's comparisons.
        for (Py_ssize_t pass = 0; pass < k; ++pass) {
            Py_ssize_t best = 0;
            for (Py_ssize_t j = 1; j < n; ++j)
                if (compare(scores[j], scores[best], Py_GT)) best = j;
            if (compare(scores[best], g.neg_inf, Py_EQ)) break;
            keep.append(py::int_(best));
            scores[best] = g.neg_inf;
        }
    }
    keep.attr("sort")();
    return py::none();
}

py::object qv_transform(py::object self, py::object X, py::object n_jobs) {
    try {
        return take_columns(X, self.attr("cols_to_keep_final_"));
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        fx::log_exception(fx::level::ERROR, "Error in executing FS", e.value());
        // built before the level is known, so an unfitted selector fails here
        std::string kept = "columns to keep" + fx::str(self.attr("cols_to_keep_final_"));
        fx::log_debug(kept);
        fx::log_debug("# of columns in df : " + fx::str(X.attr("shape")[py::int_(1)]));
        throw;
    }
}

void qv_store(py::handle self, const char *prefix, const char *name, py::object cols_ids_must_keep,
              py::object additional_col_count_to_keep, py::object ptype) {
    py::object uid = py::str(prefix) + uuid_text();
    self.attr("long_name") = uid;
    self.attr("uid") = uid;
    self.attr("name") = py::str(name);
    self.attr("additional_col_count_to_keep") = additional_col_count_to_keep;
    self.attr("cols_ids_must_keep") = cols_ids_must_keep;
    self.attr("ptype") = ptype;
}

// ---------------------------------------------------------------- QV1

void qv1_init(py::object self, py::object cols_ids_must_keep, py::object additional_col_count_to_keep,
              py::object ptype) {
    base_init(g.QV1, self);
    qv_store(self, "QV1-", "QV1", cols_ids_must_keep, additional_col_count_to_keep, ptype);
}

py::object qv1_fit(py::object self, py::object X, py::object y) {
    const bool classification = compare(self.attr("ptype"), py::str("classification"), Py_EQ);
    py::object score_func = fx::module_attr(classification ? "f_classif" : "f_regression");
    py::object selector = fx::module_attr("SelectKBest")(score_func, py::arg("k") = "all");
    selector.attr("fit")(X, y);
    py::object scores = scores_without_nan(selector.attr("scores_"));
    self.attr("k_") = count_to_keep(self, X, scores);
    self.attr("find_k_top_indices")(scores);
    return self;
}

// ---------------------------------------------------------------- QV2

void qv2_init(py::object self, py::object cols_ids_must_keep, py::object additional_col_count_to_keep,
              py::object ptype, py::object eval_algo) {
    base_init(g.QV2, self);
    qv_store(self, "QV2-", "QV2", cols_ids_must_keep, additional_col_count_to_keep, ptype);
    self.attr("eval_algo") = eval_algo;
}

py::object qv2_fit(py::object self, py::object X, py::object y) {
    py::object algo = self.attr("eval_algo");
    if (fx::truthy(fx::module_attr("inspect").attr("isclass")(algo)))
        self.attr("eval_algo_") = algo(py::arg("random_state") = 7);
    else
        self.attr("eval_algo_") = fx::module_attr("copy").attr("deepcopy")(algo);
    self.attr("eval_algo_").attr("fit")(X, y);
    py::object scores = scores_without_nan(self.attr("eval_algo_").attr("feature_importances_"));
    self.attr("k_") = count_to_keep(self, X, scores);
    self.attr("find_k_top_indices")(scores);
    py::delattr(self, "eval_algo_");
    return self;
}

// ---------------------------------------------------------------- FS3

void fs3_init(py::object self, py::object colids_to_remove) {
    base_init(g.FS3, self);
    self.attr("colids_to_remove") = colids_to_remove;
}

py::object fs3_fit(py::object self, py::object X, py::object y) { return self; }

// list.remove over range(n): removes the first remaining index equal to each
// entry. Integer entries find their index directly instead of scanning
// (bench_selection.py: FS3.transform).
py::object fs3_transform(py::object self, py::object X) {
    Py_ssize_t n = X.attr("shape")[py::int_(1)].cast<Py_ssize_t>();
    py::object given = self.attr("colids_to_remove");
    std::vector<char> removed(static_cast<size_t>(n), 0);
    auto remove_index = [&](Py_ssize_t v) {
        if (v < 0 || v >= n || removed[static_cast<size_t>(v)])
            fx::raise(PyExc_ValueError, "list.remove(x): x not in list");
        removed[static_cast<size_t>(v)] = 1;
    };
    py::object np = fx::module_attr("np");
    bool int_array = false;
    if (PyObject_IsInstance(given.ptr(), np.attr("ndarray").ptr()) == 1 &&
        given.attr("ndim").cast<int>() == 1) {
        std::string kind = fx::str(given.attr("dtype").attr("kind"));
        int_array = kind == "i" || kind == "u";
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (int_array) {
        // every entry is a numpy integer: its value is all that list.remove compares
        auto values = py::array_t<Py_ssize_t, py::array::forcecast>::ensure(given);
        if (!values) throw py::error_already_set();
        auto view = values.unchecked<1>();
        for (Py_ssize_t i = 0; i < view.shape(0); ++i) remove_index(view(i));
    } else {
        py::list entries = py::reinterpret_steal<py::list>(PySequence_List(given.ptr()));
        if (!entries) throw py::error_already_set();
        for (py::handle c : entries) {
            if (PyIndex_Check(c.ptr()) && !PyBool_Check(c.ptr())) {
                PyObject *idx = PyNumber_Index(c.ptr());
                if (idx) {
                    Py_ssize_t v = PyNumber_AsSsize_t(idx, nullptr);
                    Py_DECREF(idx);
                    remove_index(v);
                    continue;
                }
                PyErr_Clear();  // e.g. an array of several values: compare as the host does
            }
            Py_ssize_t found = -1;
            for (Py_ssize_t j = 0; j < n && found < 0; ++j)
                if (!removed[static_cast<size_t>(j)] && compare(py::int_(j), c, Py_EQ)) found = j;
            remove_index(found);
        }
    }
    Py_ssize_t count = std::count(removed.begin(), removed.end(), 0);
    py::array_t<Py_ssize_t> kept(count);
    Py_ssize_t *out = kept.mutable_data();
    for (Py_ssize_t j = 0; j < n; ++j)
        if (!removed[static_cast<size_t>(j)]) *out++ = j;
    return take_columns(X, kept);
}

// ---------------------------------------------------------------- VEXO

constexpr const char *kVexoTypeMessage = "Insufficient parameter type {0} (required: {1}).";
constexpr const char *kVexoNotFitted =
    "Missing column indices - transformer needs to be fitted before transformation.";
constexpr double kVexoVarianceShare = 0.9;  // components are kept until their ratios reach this

void vexo_check_array(py::handle X) {
    py::object ndarray = fx::module_attr("np").attr("ndarray");
    if (PyObject_IsInstance(X.ptr(), ndarray.ptr()) == 1) return;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object msg = py::str(kVexoTypeMessage).attr("format")("X", py::str(ndarray));
    fx::module_attr("QVX_raise_exception")(py::arg("error_message") = msg,
                                           py::arg("exception_type") = "TypeError");
}

void vexo_init(py::object self, py::object significance, py::object protected_cols, py::object analyzer) {
    base_init(g.VEXO, self);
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
    Py_ssize_t n = X.attr("shape")[py::int_(1)].cast<Py_ssize_t>();
    py::object significance = self.attr("significance");
    py::object protected_cols = self.attr("protected_cols");
    py::float_ zero(0.0);
    py::list significant, nonsignificant;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ pos(i);
        bool keep = compare_truth(significance[pos], zero, Py_GT);
        if (!keep) {
            int r = PySequence_Contains(protected_cols.ptr(), pos.ptr());
            if (r < 0) throw py::error_already_set();
            keep = r == 1;
        }
        (keep ? significant : nonsignificant).append(pos);
    }
    self.attr("significant_columns") = significant;
    self.attr("nonsignificant_columns") = nonsignificant;
    self.attr("analyzer").attr("fit")(take_columns(X, nonsignificant));
    return self;
}

// Component indices i whose preceding ratios sum (np.sum, as the exporter
// repeats it) to less than the share; the first component alone for an
// analyser that reports no ratios.
py::list vexo_kept_components(py::handle analyzer) {
    py::list kept;
    if (!py::hasattr(analyzer, "explained_variance_ratio_")) {
        kept.append(py::int_(0));
        return kept;
    }
    py::object ratios = analyzer.attr("explained_variance_ratio_");
    py::object np_sum = fx::module_attr("np").attr("sum");
    py::float_ share(kVexoVarianceShare);
    Py_ssize_t count = analyzer.attr("n_components_").cast<Py_ssize_t>();
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object before = ratios[py::slice(py::none(), py::int_(i), py::none())];
        if (compare_truth(np_sum(before), share, Py_LT)) kept.append(py::int_(i));
    }
    return kept;
}

py::object vexo_transform(py::object self, py::object X) {
    vexo_check_array(X);
    py::object significant = self.attr("significant_columns");
    py::object nonsignificant = self.attr("nonsignificant_columns");
    if (significant.is_none() || nonsignificant.is_none())
        fx::module_attr("QVX_raise_exception")(py::arg("error_message") = kVexoNotFitted);
    py::object analyzer = self.attr("analyzer");
    py::list kept = vexo_kept_components(analyzer);
    py::object components = take_columns(analyzer.attr("transform")(take_columns(X, nonsignificant)), kept);
    py::object out = fx::module_attr("np").attr("concatenate")(
        py::make_tuple(take_columns(X, significant), components), py::arg("axis") = 1);
    py::dict positions;
    for (py::handle c : self.attr("protected_cols")) positions[c] = significant.attr("index")(c);
    self.attr("protected_cols_transformed_") = positions;
    self.attr("num_of_additional_columns") = components.attr("shape")[py::int_(1)];
    return out;
}

// ---------------------------------------------------------------- MakeDFReady

void mdr_init(py::object self) {
    py::object name = py::str("SkReady-") + uuid_text();
    self.attr("name") = name;
    self.attr("uid") = name;
    self.attr("long_name") = name;
    self.attr("run_") = py::none();
}

py::object mdr_fit(py::object self, py::object X, py::object y) {
    self.attr("run_") = py::bool_(true);
    py::object df = fx::module_attr("pd").attr("DataFrame")(X);
    py::object columns = df.attr("columns");
    Py_ssize_t count = py::len(columns);
    py::list numeric;
    self.attr("numeric_colids_") = numeric;
    // The frame's dtypes are the dtypes of its columns, read without building
    // one Series per column.
    py::object dtypes = df.attr("dtypes").attr("tolist")();
    for (Py_ssize_t i = 0; i < count; ++i) {
        try {
            py::object names = fx::module_attr("DataUtils").attr("NumericDataTypes")();
            int r = PySequence_Contains(names.ptr(), py::str(dtypes[py::int_(i)]).ptr());
            if (r < 0) throw py::error_already_set();
            if (r == 1) numeric.append(py::int_(i));
        } catch (py::error_already_set &e) {
            if (!fx::is_exception_family(e)) throw;
            fx::log_obj(fx::level::DEBUG, df.attr("iloc")[py::make_tuple(g.slice_all, py::int_(i))]);
            fx::log_debug("colname=" + fx::str(columns[py::int_(i)]));
        }
    }
    return self;
}

py::object mdr_transform(py::object self, py::object X, py::object n_jobs) {
    if (self.attr("run_").is_none()) fx::raise(PyExc_ValueError, "MakeDFReady issue");
    try {
        py::object kept = self.attr("numeric_colids_");
        return X.attr("iloc")[py::make_tuple(g.slice_all, kept)];
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        // an X without columns fails here, before anything is logged
        std::string present = "present columns: " + std::to_string(py::len(X.attr("columns")));
        fx::log_error(present);
        fx::log_error("numeric columns to keep" + fx::str(self.attr("numeric_colids_")));
        fx::raise_from(e, PyExc_Exception, "Issue in MakeDFReady.transform");
    }
}

}  // namespace

void register_selection(py::module_ &m) {
    g.super_type = fx::import_attr("builtins", "super");
    g.slice_all = fx::leak(py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)));
    g.neg_inf = fx::leak(py::float_(-std::numeric_limits<double>::infinity()));
    g.float64_type = fx::import_attr("numpy", "float64");
    py::tuple morvane = py::make_tuple(fx::module_attr("MorvaneTransformer"));

    // covered by tests/morvane/transforms/karvel/test_selection_frames.py
    fx::ClassBuilder(m, "MakeDFReady")
        .def("__init__", &mdr_init, py::arg("self"))
        .def("transform", &mdr_transform, py::arg("self"), py::arg("X"), py::arg("n_jobs") = 1)
        .def("fit", &mdr_fit, py::arg("self"), py::arg("X"), py::arg("y"))
        .finish();

    // covered by tests/morvane/transforms/karvel/test_selection_ranking.py
    g.QV1 = fx::leak(fx::ClassBuilder(m, "QV1", morvane)
                         .def("__init__", &qv1_init, py::arg("self"), py::arg("cols_ids_must_keep"),
                              py::arg("additional_col_count_to_keep"), py::arg("ptype"))
                         .def("transform", &qv_transform, py::arg("self"), py::arg("X"), py::arg("n_jobs") = 1)
                         .def("fit", &qv1_fit, py::arg("self"), py::arg("X"), py::arg("y"))
                         .def("find_k_top_indices", &find_k_top_indices, py::arg("self"), py::arg("fs_scores"))
                         .finish());
    g.QV2 = fx::leak(fx::ClassBuilder(m, "QV2", morvane)
                         .attr("score_percentile_threshold", py::int_(10))
                         .def("__init__", &qv2_init, py::arg("self"), py::arg("cols_ids_must_keep"),
                              py::arg("additional_col_count_to_keep"), py::arg("ptype"), py::arg("eval_algo"))
                         .def("transform", &qv_transform, py::arg("self"), py::arg("X"), py::arg("n_jobs") = 1)
                         .def("fit", &qv2_fit, py::arg("self"), py::arg("X"), py::arg("y"))
                         .def("find_k_top_indices", &find_k_top_indices, py::arg("self"), py::arg("fs_scores"))
                         .finish());

    // covered by tests/morvane/transforms/karvel/test_selection_frames.py
    g.FS3 = fx::leak(fx::ClassBuilder(m, "FS3", morvane)
                         .def("__init__", &fs3_init, py::arg("self"), py::arg("colids_to_remove"))
                         .def("fit", &fs3_fit, py::arg("self"), py::arg("X"), py::arg("y"))
                         .def("transform", &fs3_transform, py::arg("self"), py::arg("X"))
                         .finish());

    // covered by tests/morvane/transforms/karvel/test_selection_analyser.py
    g.VEXO = fx::leak(fx::ClassBuilder(m, "VEXO", morvane)
                          .def("__init__", &vexo_init, py::arg("self"), py::arg("significance"),
                               py::arg("protected_cols") = py::none(), py::arg("analyzer") = py::none())
                          .def("transform", &vexo_transform, py::arg("self"), py::arg("X"))
                          .def("fit", &vexo_fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
                          .finish());
}
