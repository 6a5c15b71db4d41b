// fenrix_libs.morvane.transforms.karvel -- feature selection: MakeDFReady, QV1, QV2, FS3
//
// QV1 and QV2 keep a must-keep list plus the best-ranked other columns (by
// F-score or by an estimator's importances), FS3 drops listed columns and
// MakeDFReady keeps a frame's numeric columns.
#include "karvel.hpp"

#include <unordered_map>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace {

py::handle QV1, QV2, FS3;  // the classes, once built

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

// The value of a score when every comparison on it is a comparison of doubles:
// floats (numpy's float64 among them) and ints small enough to be exact.
bool as_exact_double(PyObject *o, double &out) {
    if (PyFloat_CheckExact(o) || Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(kv::handles().np_float64.ptr())) {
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
    if (fx::compare(a, one, Py_GE)) return a;
    if (fx::compare(zero, a, Py_LT) && fx::compare(a, one, Py_LT)) {
        py::object n = X.attr("shape")[py::int_(1)];
        py::int_ m(py::len(self.attr("cols_ids_must_keep")));
        py::object share = (n - m) * a;
        PyObject *k = PyNumber_Long(share.ptr());  // int(share): an int subclass becomes an int
        if (!k) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(k);
    }
    py::object mean = fx::module_attr("np").attr("mean")(scores);
    Py_ssize_t above = 0;
    for (py::handle s : scores)
        if (fx::compare(s, mean, Py_GT)) ++above;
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
        if (PyObject_SetItem(scores.ptr(), c.ptr(), kv::handles().neg_inf.ptr()) < 0) throw py::error_already_set();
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
    for (Py_ssize_t i = 0; i < n && numeric; ++i) {
        PyObject *score = PyList_GET_ITEM(scores.ptr(), i);  // safe: our own copy, read without host code
        numeric = as_exact_double(score, values[static_cast<size_t>(i)]);
    }
    if (numeric) {
        for (Py_ssize_t pos : top_positions(std::move(values), static_cast<size_t>(k)))
            keep.append(py::int_(pos));
    } else if (n > 0) {
        // Scores of other types: the same passes with the host's comparisons.
        for (Py_ssize_t pass = 0; pass < k; ++pass) {
            Py_ssize_t best = 0;
            for (Py_ssize_t j = 1; j < n; ++j)
                if (fx::compare(scores[j], scores[best], Py_GT)) best = j;
            if (fx::compare(scores[best], kv::handles().neg_inf, Py_EQ)) break;
            keep.append(py::int_(best));
            scores[best] = kv::handles().neg_inf;
        }
    }
    keep.attr("sort")();
    return py::none();
}

py::object qv_transform(py::object self, py::object X, py::object n_jobs) {
    X = kv::plain_array(X);
    try {
        return fx::column(X, self.attr("cols_to_keep_final_"));
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        fx::log_exception(fx::level::ERROR, "Error in executing FS", e.value());
        // built before the level is known, so an unfitted selector fails here
        std::string kept = "columns to keep" + fx::utf8(fx::text(self.attr("cols_to_keep_final_")));
        fx::log_debug(kept);
        fx::log_debug("# of columns in df : " + fx::utf8(fx::text(X.attr("shape")[py::int_(1)])));
        throw;
    }
}

void qv_store(py::handle self, const char *prefix, const char *name, py::object cols_ids_must_keep,
              py::object additional_col_count_to_keep, py::object ptype) {
    py::object uid = py::str(prefix) + fx::uuid_text(fx::module_attr("uuid"));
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
    kv::call_super_init(QV1, self);
    qv_store(self, "QV1-", "QV1", cols_ids_must_keep, additional_col_count_to_keep, ptype);
}

py::object qv1_fit(py::object self, py::object X, py::object y) {
    X = kv::plain_array(X);
    const bool classification = fx::compare(self.attr("ptype"), py::str("classification"), Py_EQ);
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
    kv::call_super_init(QV2, self);
    qv_store(self, "QV2-", "QV2", cols_ids_must_keep, additional_col_count_to_keep, ptype);
    self.attr("eval_algo") = eval_algo;
}

py::object qv2_fit(py::object self, py::object X, py::object y) {
    X = kv::plain_array(X);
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
    kv::call_super_init(FS3, self);
    self.attr("colids_to_remove") = colids_to_remove;
}

py::object fs3_fit(py::object self, py::object X, py::object y) { return self; }

// Whether list.remove takes `item` for `x`: identity, or equality by truth value.
bool removes(py::handle item, py::handle x) {
    int r = PyObject_RichCompareBool(item.ptr(), x.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// list.remove over range(n): removes the first remaining index equal to each
// entry. Integer entries find their index directly instead of scanning
// (bench_selection.py: FS3.transform).
py::object fs3_transform(py::object self, py::object X) {
    X = kv::plain_array(X);
    const Py_ssize_t n = fx::shape(X, 1);
    py::object given = self.attr("colids_to_remove");
    std::vector<char> removed(static_cast<size_t>(n), 0);
    auto remove_index = [&](Py_ssize_t v) {
        if (v < 0 || v >= n || removed[static_cast<size_t>(v)])
            fx::raise(PyExc_ValueError, "list.remove(x): x not in list");
        removed[static_cast<size_t>(v)] = 1;
    };
    py::object np = fx::module_attr("np");
    bool int_array = false;
    if (fx::isinstance(given, np.attr("ndarray")) && fx::index(given.attr("ndim")) == 1) {
        std::string kind = fx::utf8(fx::text(given.attr("dtype").attr("kind")));
        int_array = kind == "i" || kind == "u";
    }
    if (int_array) {
        // every entry is a numpy integer: its value is all that list.remove compares
        py::array_t<Py_ssize_t, py::array::forcecast> values(given);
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
                if (!removed[static_cast<size_t>(j)] && removes(py::int_(j), c)) found = j;
            remove_index(found);
        }
    }
    Py_ssize_t count = std::count(removed.begin(), removed.end(), 0);
    py::array_t<Py_ssize_t> kept(count);
    Py_ssize_t *out = kept.mutable_data();
    for (Py_ssize_t j = 0; j < n; ++j)
        if (!removed[static_cast<size_t>(j)]) *out++ = j;
    return fx::column(X, kept);
}

// ---------------------------------------------------------------- MakeDFReady

void mdr_init(py::object self) {
    py::object name = py::str("SkReady-") + fx::uuid_text(fx::module_attr("uuid"));
    self.attr("name") = name;
    self.attr("uid") = name;
    self.attr("long_name") = name;
    self.attr("run_") = py::none();
}

py::object mdr_fit(py::object self, py::object X, py::object y) {
    self.attr("run_") = py::bool_(true);
    // nullable and pyarrow columns read as the numbers they hold
    py::object df = fx::forms::plain_frame(fx::module_attr("pd").attr("DataFrame")(X));
    py::object columns = df.attr("columns");
    Py_ssize_t count = py::len(columns);
    py::list numeric;
    self.attr("numeric_colids_") = numeric;
    // The frame's dtypes are the dtypes of its columns, read without building
    // one Series per column.
    // held as a tuple: str() of a dtype and the membership test below run host code
    py::tuple dtypes = fx::snapshot(df.attr("dtypes").attr("tolist")());
    // The numeric names are asked for once, and each distinct dtype object
    // (frames repeat a few) is tested once; the dtypes list holds the keys.
    // Should the names not come, every column asks again and logs its failure.
    py::object shared_names;
    try {
        shared_names = fx::module_attr("DataUtils").attr("NumericDataTypes")();
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
    }
    std::unordered_map<PyObject *, bool> answered;
    for (Py_ssize_t i = 0; i < count; ++i) {
        try {
            py::object d = dtypes[py::int_(i)];  // IndexError, logged, past the last
            if (shared_names) {
                auto found = answered.find(d.ptr());
                if (found == answered.end())
                    found = answered.emplace(d.ptr(), fx::contains(shared_names, py::str(d))).first;
                if (found->second) numeric.append(py::int_(i));
                continue;
            }
            py::object names = fx::module_attr("DataUtils").attr("NumericDataTypes")();
            if (fx::contains(names, py::str(d))) numeric.append(py::int_(i));
        } catch (py::error_already_set &e) {
            if (!fx::is_exception_family(e)) throw;
            fx::log_obj(fx::level::DEBUG, df.attr("iloc")[py::make_tuple(kv::handles().all_rows, py::int_(i))]);
            fx::log_debug("colname=" + fx::utf8(fx::text(columns[py::int_(i)])));
        }
    }
    return self;
}

// Fitted as transform sees it: run_ set by a fit. The constructor's run_ (None)
// would pass for fitted state with scikit-learn.
bool mdr_is_fitted(py::object self) { return !self.attr("run_").is_none(); }

py::object mdr_transform(py::object self, py::object X, py::object n_jobs) {
    if (self.attr("run_").is_none()) fx::raise(PyExc_ValueError, "MakeDFReady issue");
    py::object out;
    try {
        py::object kept = self.attr("numeric_colids_");
        out = X.attr("iloc")[py::make_tuple(kv::handles().all_rows, kept)];
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        // an X without columns fails here, before anything is logged
        std::string present = "present columns: " + std::to_string(py::len(X.attr("columns")));
        fx::log_error(present);
        fx::log_error("numeric columns to keep" + fx::utf8(fx::text(self.attr("numeric_colids_"))));
        fx::raise_from(e, PyExc_Exception, "Issue in MakeDFReady.transform");
    }
    // the kept columns as fit read them
    return fx::forms::plain_frame(out);
}

}  // namespace

constexpr const char *kMakeDFReadyDoc = R"doc(Reduces a data frame to its numeric columns.

``fit`` records the positions of the columns whose dtype is one of the numeric
dtype names of ``DataUtils.NumericDataTypes()``; ``transform`` keeps exactly
those columns, with their labels and the frame's row index.

Attributes
----------
numeric_colids_ : list of int
    Positions of the numeric columns seen by the last ``fit``, ascending.
run_ : bool or None
    None until the first ``fit``.
)doc";

constexpr const char *kQV1Doc = R"doc(Keeps the must-keep columns and the best others by univariate F-score.

Parameters
----------
cols_ids_must_keep : sequence of int
    Column positions that are always kept (a repeated position is kept twice).
additional_col_count_to_keep : number
    How many further columns to choose: a count when at least 1, a share of the
    other columns when between 0 and 1, otherwise every column scoring above the mean.
ptype : str
    "classification" scores with ``f_classif``, anything else with ``f_regression``.

Attributes
----------
k_ : int
    How many columns were to be chosen by score.
cols_to_keep_final_ : list of int
    The kept positions, ascending: the columns ``transform`` returns, in order.
)doc";

constexpr const char *kQV2Doc = R"doc(Keeps the must-keep columns and the best others by feature importance.

Parameters
----------
cols_ids_must_keep : sequence of int
    Column positions that are always kept (a repeated position is kept twice).
additional_col_count_to_keep : number
    How many further columns to choose, as for ``QV1``.
ptype : str
    The learning type; stored only.
eval_algo : class or estimator
    Fitted on X and y to rank the columns by its ``feature_importances_``: a class
    is instantiated with ``random_state=7``, an estimator is deep-copied.

Attributes
----------
k_ : int
    How many columns were to be chosen by importance.
cols_to_keep_final_ : list of int
    The kept positions, ascending: the columns ``transform`` returns, in order.
)doc";

constexpr const char *kFS3Doc = R"doc(Drops the listed columns of an array and keeps the others in their order.

Parameters
----------
colids_to_remove : iterable of int
    The positions to drop, each at most once.
)doc";

void register_feature_selection(py::module_ &m) {
    py::tuple morvane = py::make_tuple(kv::handles().MorvaneTransformer);

    // covered by tests/morvane/transforms/karvel/test_selection_frames.py
    fx::ClassBuilder(m, "MakeDFReady", py::tuple(), kMakeDFReadyDoc)
        .def("__init__", &mdr_init, py::arg("self"))
        .def("transform", &mdr_transform, py::arg("self"), py::arg("X"), py::arg("n_jobs") = 1)
        .def("fit", &mdr_fit, py::arg("self"), py::arg("X"), py::arg("y"))
        .def("__sklearn_is_fitted__", &mdr_is_fitted, py::arg("self"))
        // a frame in, its number columns out as they are
        .tags(fx::Tags().preserves_floats().allow_nan())
        .finish();

    // covered by tests/morvane/transforms/karvel/test_selection_ranking.py
    QV1 = fx::leak(fx::ClassBuilder(m, "QV1", morvane, kQV1Doc)
                       .def("__init__", &qv1_init, py::arg("self"), py::arg("cols_ids_must_keep"),
                            py::arg("additional_col_count_to_keep"), py::arg("ptype"))
                       .def("transform", &qv_transform, py::arg("self"), py::arg("X"), py::arg("n_jobs") = 1)
                       .def("fit", &qv1_fit, py::arg("self"), py::arg("X"), py::arg("y"))
                       .def("find_k_top_indices", &find_k_top_indices, py::arg("self"), py::arg("fs_scores"))
                       // the univariate scores need y and refuse NaN; the kept columns are taken as they are
                       .tags(fx::Tags().preserves_floats().sparse().requires_y())
                       .finish());
    QV2 = fx::leak(fx::ClassBuilder(m, "QV2", morvane, kQV2Doc)
                       .attr("score_percentile_threshold", py::int_(10))
                       .def("__init__", &qv2_init, py::arg("self"), py::arg("cols_ids_must_keep"),
                            py::arg("additional_col_count_to_keep"), py::arg("ptype"), py::arg("eval_algo"))
                       .def("transform", &qv_transform, py::arg("self"), py::arg("X"), py::arg("n_jobs") = 1)
                       .def("fit", &qv2_fit, py::arg("self"), py::arg("X"), py::arg("y"))
                       .def("find_k_top_indices", &find_k_top_indices, py::arg("self"), py::arg("fs_scores"))
                       // the importances need y; the kept columns are taken as they are
                       .tags(fx::Tags().preserves_floats().allow_nan().sparse().requires_y())
                       .finish());

    // covered by tests/morvane/transforms/karvel/test_selection_frames.py
    FS3 = fx::leak(fx::ClassBuilder(m, "FS3", morvane, kFS3Doc)
                       .def("__init__", &fs3_init, py::arg("self"), py::arg("colids_to_remove"))
                       .def("fit", &fs3_fit, py::arg("self"), py::arg("X"), py::arg("y"))
                       .def("transform", &fs3_transform, py::arg("self"), py::arg("X"))
                       // fit learns nothing: the listed columns go, the others stay as they are
                       .tags(fx::Tags().preserves_floats().allow_nan().sparse().string().requires_fit(false))
                       .finish());
}
