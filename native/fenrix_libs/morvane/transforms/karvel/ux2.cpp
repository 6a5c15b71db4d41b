// fenrix_libs.morvane.transforms.karvel -- UX2: a numeric function of a pair of columns
#include "karvel.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <vector>
#include <utility>

namespace ux2 {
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
            fx::log_obj(fx::level::DEBUG, fx::column(df, i));
        };
    return pass;
}

py::object get_candidates_space_descriptor(py::object self, py::object df, py::object col_names,
                                           py::object col_dtypes) {
    df = kv::plain_array(df);
    return kv::descriptor_of(2, [&](Py_ssize_t k) {
        return argument_pass(self, df, col_names, col_dtypes, static_cast<int>(k) + 1).all();
    });
}

py::list get_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    df = kv::plain_array(df);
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
    kv::check_candidate_count(self, df, col_names, col_dtypes, pairs.size());

    py::object commutative = fx::module_attr("TransformBase").attr("GetCommutativeTransformNames")();
    if (fx::contains(commutative, self.attr("name"))) {
        // (a, b) and (b, a) are one candidate: keep (smaller, larger) once, sorted
        for (auto &p : pairs) p = {std::min(p.first, p.second), std::max(p.first, p.second)};
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    }
    py::list out;
    for (auto &p : pairs) out.append(py::make_tuple(py::int_(p.first), py::int_(p.second)));
    return out;
}

py::object exec_tr(py::object self, py::object i, py::object df_) {
    py::object pair = fx::item(self.attr("colid_pairs_"), i);
    py::object out = self.attr("fun")(fx::column(df_, fx::item(pair, 0)), fx::column(df_, fx::item(pair, 1)));
    out = kv::add_trailing_axis(out);
    return kv::clean(kv::detach_from(out, df_));
}

py::handle own_get_candidates;  // UX2.get_candidates as registered

py::object fit(py::object self, py::object X, py::object y, py::object col_names, py::object col_dtypes,
               py::object col_as_json_objects) {
    fx::require_dense(X, "UX2.fit");
    X = kv::plain_array(X);
    kv::FitMemo memo(self);
    kv::ColumnLists lists = kv::fit_column_lists(self, col_names, col_dtypes, col_as_json_objects);
    self.attr("datatypes1") = kv::resolve_datatypes(self.attr("datatypes1"));
    self.attr("datatypes2") = kv::resolve_datatypes(self.attr("datatypes2"));
    self.attr("colid_pairs_") = kv::fit_capped_candidates(self, X, lists, "colid_pairs_");
    if (self.attr("colid_pairs_").is_none()) {
        py::object method = self.attr("get_candidates");
        py::object pairs = method(X, lists.names, lists.dtypes);
        py::list copies;
        self.attr("colid_pairs_") = copies;
        // the class's own enumeration hands over tuples made for this call and held by
        // nothing else: they serve as the new tuples
        const bool own = PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == own_get_candidates.ptr() &&
                         PyList_CheckExact(pairs.ptr());
        for (py::handle p : pairs) {
            if (own && PyTuple_CheckExact(p.ptr()) && PyTuple_GET_SIZE(p.ptr()) == 2)
                copies.append(p);
            else
                copies.append(py::make_tuple(fx::item(p, 0), fx::item(p, 1)));
        }
    }
    return self;
}

// ---------------------------------------------------------------- one preallocated result
//
// The plain way computes each new column apart (a strided read of two columns
// of a row-ordered X, a new array, a clean-up pass), then concatenates them and
// X: each new column is written three times, the last two times across rows.
// For numpy's four arithmetic ufuncs on a float64 X, the result is instead
// written once, row by row: X's row, then each pair's value, NaN and
// infinities set to 0. IEEE arithmetic gives numpy's own values and flags.
// numpy warns (or raises) per column on overflow, division by zero and invalid
// operations: when the rows raised a watched flag, the pairs that raised it are
// found and numpy's warnings issued for them in the plain way's order; when the
// error state asks for more than a warning, the plain way runs instead.

void store_names(py::handle self, const py::list &pairs, const py::list *new_cols);

py::handle own_exec_tr;  // UX2.exec_tr as registered

template <char C> inline double apply(double a, double b) {
    if constexpr (C == '*') return a * b;
    if constexpr (C == '+') return a + b;
    if constexpr (C == '-') return a - b;
    return a / b;
}

template <char C>
void fill_rows(const char *x, Py_ssize_t rs, Py_ssize_t cs, Py_ssize_t n, Py_ssize_t m,
               const std::vector<std::pair<Py_ssize_t, Py_ssize_t>> &pairs, double *out, bool with_x) {
    const Py_ssize_t k = static_cast<Py_ssize_t>(pairs.size());
    const Py_ssize_t width = (with_x ? m : 0) + k;
    std::vector<double> row(static_cast<size_t>(m));
    for (Py_ssize_t r = 0; r < n; ++r) {
        const char *src = x + r * rs;
        for (Py_ssize_t j = 0; j < m; ++j) row[j] = *reinterpret_cast<const double *>(src + j * cs);
        double *dst = out + r * width;
        if (with_x) {
            std::copy(row.begin(), row.end(), dst);
            dst += m;
        }
        for (Py_ssize_t c = 0; c < k; ++c) {
            double v = apply<C>(row[pairs[c].first], row[pairs[c].second]);
            dst[c] = std::isfinite(v) ? v : 0.0;
        }
    }
}

// The flags one pair's column raises, numpy's way (kv::FpFlag), as the plain
// way's one ufunc call for that pair would raise them.
template <char C>
int pair_flags(const char *x, Py_ssize_t rs, Py_ssize_t cs, Py_ssize_t n, std::pair<Py_ssize_t, Py_ssize_t> p) {
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double sink = 0;  // keeps every operation, so every flag is raised
    for (Py_ssize_t r = 0; r < n; ++r) {
        const char *row = x + r * rs;
        sink = apply<C>(*reinterpret_cast<const double *>(row + p.first * cs),
                        *reinterpret_cast<const double *>(row + p.second * cs));
    }
    (void)sink;
    int f = 0;
    if (std::fetestexcept(FE_DIVBYZERO)) f |= kv::kFpDivide;
    if (std::fetestexcept(FE_OVERFLOW)) f |= kv::kFpOver;
    if (std::fetestexcept(FE_UNDERFLOW)) f |= kv::kFpUnder;
    if (std::fetestexcept(FE_INVALID)) f |= kv::kFpInvalid;
    std::feclearexcept(FE_ALL_EXCEPT);
    return f;
}

// The result, or None when the plain way must answer.
py::object fast_result(py::handle self, py::handle X, const py::list &pairs, py::handle return_new_cols_only) {
    if (!kv::own_sequential_transform(self, UX2, own_exec_tr)) return py::none();
    py::object fun = self.attr(kv::handles().text.fun);
    char code = 0;
    const kv::Handles &h = kv::handles();
    const std::pair<py::handle, char> ops[] = {
        {h.np_multiply, '*'}, {h.np_add, '+'}, {h.np_subtract, '-'}, {h.np_true_divide, '/'}};
    for (const auto &[ufunc, c] : ops)
        if (fun.is(ufunc)) code = c;
    if (!code || !py::type::handle_of(X).is(h.np_ndarray)) return py::none();
    auto a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 2 || !a.dtype().equal(py::dtype::of<double>())) return py::none();
    if (!(a.flags() & 0x0100 /* NPY_ARRAY_ALIGNED */)) return py::none();
    const Py_ssize_t n = a.shape(0), m = a.shape(1);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> cols;
    // exact tuples of exact ints only: nothing in this loop runs host code
    for (py::handle p : pairs) {
        if (!PyTuple_CheckExact(p.ptr()) || PyTuple_GET_SIZE(p.ptr()) != 2) return py::none();
        Py_ssize_t ij[2];
        for (int t = 0; t < 2; ++t)
            if (!kv::column_index(PyTuple_GET_ITEM(p.ptr(), t), m, ij[t])) return py::none();
        cols.emplace_back(ij[0], ij[1]);
    }
    if (cols.empty() || n == 0) return py::none();
    // The error categories numpy would report on: checked against the rows' flags.
    py::dict err = h.np_geterr();
    int watched = 0;
    const std::pair<const char *, int> categories[] = {
        {"divide", FE_DIVBYZERO}, {"over", FE_OVERFLOW}, {"under", FE_UNDERFLOW}, {"invalid", FE_INVALID}};
    for (auto &[key, flag] : categories)
        if (!fx::text_is(err[key], "ignore")) watched |= flag;

    const bool with_x = !fx::truthy(return_new_cols_only);
    const Py_ssize_t width = (with_x ? m : 0) + static_cast<Py_ssize_t>(cols.size());
    py::array_t<double> out({n, width});
    const char *x = static_cast<const char *>(a.data());
    std::feclearexcept(FE_ALL_EXCEPT);
    {
        py::gil_scoped_release unlocked;  // X and out are held; nothing host runs here
        switch (code) {
            case '*': fill_rows<'*'>(x, a.strides(0), a.strides(1), n, m, cols, out.mutable_data(), with_x); break;
            case '+': fill_rows<'+'>(x, a.strides(0), a.strides(1), n, m, cols, out.mutable_data(), with_x); break;
            case '-': fill_rows<'-'>(x, a.strides(0), a.strides(1), n, m, cols, out.mutable_data(), with_x); break;
            default: fill_rows<'/'>(x, a.strides(0), a.strides(1), n, m, cols, out.mutable_data(), with_x); break;
        }
    }
    const bool raised = std::fetestexcept(watched) != 0;
    std::feclearexcept(FE_ALL_EXCEPT);
    if (raised) {
        // which pairs raised what, so that the warnings are numpy's, column by column
        std::vector<int> flags(cols.size());
        {
            py::gil_scoped_release unlocked;
            for (size_t c = 0; c < cols.size(); ++c) {
                switch (code) {
                    case '*': flags[c] = pair_flags<'*'>(x, a.strides(0), a.strides(1), n, cols[c]); break;
                    case '+': flags[c] = pair_flags<'+'>(x, a.strides(0), a.strides(1), n, cols[c]); break;
                    case '-': flags[c] = pair_flags<'-'>(x, a.strides(0), a.strides(1), n, cols[c]); break;
                    default: flags[c] = pair_flags<'/'>(x, a.strides(0), a.strides(1), n, cols[c]); break;
                }
            }
        }
        if (!kv::report_as_numpy(err, flags, fun)) return py::none();
    }
    return std::move(out);
}

py::object transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    fx::require_dense(X, "UX2.transform");
    X = kv::plain_array(X);
    py::list pairs(self.attr(kv::handles().text.colid_pairs_));
    py::object fast = fast_result(self, X, pairs, return_new_cols_only);
    if (!fast.is_none()) {
        store_names(self, pairs, nullptr);
        return fast;
    }
    py::list new_cols = kv::run_candidates(self, X, n_jobs, fx::range_list(pairs.size()));
    store_names(self, pairs, &new_cols);
    return self.attr(kv::handles().text.safe_computed_columns)(new_cols, X, return_new_cols_only);
}

// The names, dtypes and descriptions of the new columns; without `new_cols`, each
// is a float64 column of the preallocated result.
void store_names(py::handle self, const py::list &pairs, const py::list *new_cols) {
    const kv::Handles::Texts &t = kv::handles().text;
    py::object name = self.attr(t.name);
    py::object src_names = self.attr(t.col_names_), src_jsons = self.attr(t.col_as_json_objects_);
    kv::NewColumns cols(src_names, true);
    py::object float64 = py::dtype::of<double>();
    const size_t count = new_cols ? new_cols->size() : pairs.size();
    for (size_t i = 0; i < count; ++i) {
        py::object pair = pairs[i];
        py::object c1 = fx::item(pair, 0), c2 = fx::item(pair, 1);
        py::object n1 = fx::item(src_names, c1), n2 = fx::item(src_names, c2);
        py::object j1 = fx::item(src_jsons, c1), j2 = fx::item(src_jsons, c2);
        py::object inner = fx::add(fx::add(py::str(n1), t.pair_joint), py::str(n2));
        cols.name(kv::call_name(name, inner));
        py::object dtype = new_cols ? py::object((*new_cols)[i].attr("dtype")) : float64;
        cols.describe(dtype, kv::function_description(name, fx::list_of({j1, j2})));
    }
    cols.store(self);
}

}  // namespace
}  // namespace ux2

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
    using namespace ux2;
    // covered by tests/morvane/transforms/karvel/test_ux2.py
    UX2 = fx::leak(
        kv::TransformClass(m, "UX2", kUX2Doc)
            .init(&ux2_init, py::arg("fun"), py::arg("name"), py::arg("datatypes1"), py::arg("feat_constraints1"),
                  py::arg("datatypes2"), py::arg("feat_constraints2"))
            .transform(&transform)
            .descriptor(&get_candidates_space_descriptor)
            .candidates(&get_candidates)
            .exec_tr(&exec_tr, "i")
            .namestr()
            .fit(&fit)
            .constraint_test("all_fc1_satisifed", "feat_constraints1", "dfcname")
            .constraint_test("all_fc2_satisifed", "feat_constraints2", "dfcname")
            // new columns take the input's float dtype, NaN among them made 0; columns no
            // datatype selects, texts among them, pass through
            .tags(fx::Tags().preserves_floats().allow_nan().string())
            .finish());
    own_exec_tr = fx::leak(UX2.attr("exec_tr"));
    own_get_candidates = fx::leak(UX2.attr("get_candidates"));
}
