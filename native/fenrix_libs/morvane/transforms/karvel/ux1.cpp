// fenrix_libs.morvane.transforms.karvel -- UX1: a numeric function of one column
#include "karvel.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace ux1 {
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
        fx::log_obj(fx::level::DEBUG, fx::column(df, i));
    };
    return pass.all();
}

py::object get_candidates_space_descriptor(py::object self, py::object df, py::object col_names,
                                           py::object col_dtypes) {
    df = kv::plain_array(df);
    return kv::descriptor_of(1, [&](Py_ssize_t) { return qualifying_columns(self, df, col_names, col_dtypes, true); });
}

py::list get_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    df = kv::plain_array(df);
    py::list ids = qualifying_columns(self, df, col_names, col_dtypes, false);
    kv::check_candidate_count(self, df, col_names, col_dtypes, py::len(ids));
    return ids;
}

py::object fit(py::object self, py::object X, py::object y, py::object col_names, py::object col_dtypes,
               py::object col_as_json_objects) {
    fx::require_dense(X, "UX1.fit");
    X = kv::plain_array(X);
    kv::FitMemo memo(self);
    kv::ColumnLists lists = kv::fit_column_lists(self, col_names, col_dtypes, col_as_json_objects);
    if (!kv::fit_colids(self, X, lists)) return py::none();
    return self;
}

py::object exec_tr(py::object self, py::object colid, py::object df_) {
    py::object out = kv::add_trailing_axis(self.attr("fun")(fx::column(df_, colid)));
    return kv::clean(kv::detach_from(out, df_));
}

// The names, dtypes and descriptions of the new columns; without `new_cols`,
// each is a float64 column of the preallocated result.
void store_names(py::handle self, const py::list &colids, const py::list *new_cols) {
    const kv::Handles::Texts &t = kv::handles().text;
    py::object name = self.attr(t.name);
    py::object src_names = self.attr(t.col_names_), src_jsons = self.attr(t.col_as_json_objects_);
    kv::NewColumns cols(src_names, false);
    py::object float64 = py::dtype::of<double>();
    for (size_t k = 0; k < colids.size(); ++k) {
        py::handle c = colids[k];
        py::object src = fx::item(src_names, c), src_json = fx::item(src_jsons, c);
        cols.name(kv::call_name(name, src));
        py::object dtype = new_cols ? py::object((*new_cols)[k].attr("dtype")) : float64;
        cols.describe(dtype, kv::function_description(name, fx::list_of({src_json})));
    }
    cols.store(self);
}

// ---------------------------------------------------------------- one preallocated result
//
// For a numpy ufunc of one float64 argument and result on a float64 X, the
// result is written once, row by row, instead of column by column and then
// concatenated: the ufunc runs on blocks of rows into a scratch of about one
// column, and each block's rows are written out whole, X's cells first, NaN
// and infinities of the new cells set to 0. Rows that make one block take one
// ufunc call per column, in column order, as the plain way calls it: under the
// caller's own error state numpy warns or raises as it does there. Several
// blocks run under an error state that records what numpy would report per
// column; numpy's warnings are then issued as the plain way issues them, and
// when the caller's error state asks for more than a warning, the plain way
// runs instead and reports it.

py::handle own_exec_tr;  // UX1.exec_tr as registered

py::object fast_result(py::handle self, py::handle X, const py::list &colids, py::handle return_new_cols_only) {
    if (!kv::own_sequential_transform(self, UX1, own_exec_tr)) return py::none();
    const kv::Handles::Texts &t = kv::handles().text;
    py::object fun = self.attr(t.fun);
    if (!py::type::handle_of(fun).is(kv::handles().np_ufunc) || !fx::compare(fun.attr(t.nin), py::int_(1), Py_EQ) ||
        !fx::compare(fun.attr(t.nout), py::int_(1), Py_EQ))
        return py::none();
    if (!py::type::handle_of(X).is(kv::handles().np_ndarray)) return py::none();
    auto a = py::reinterpret_borrow<py::array>(X);
    const py::dtype float64 = py::dtype::of<double>();
    if (a.ndim() != 2 || !a.dtype().equal(float64)) return py::none();
    try {
        py::tuple types = fun.attr(t.resolve_dtypes)(py::make_tuple(a.dtype(), py::none()));
        if (!py::reinterpret_borrow<py::object>(types[1]).equal(float64)) return py::none();
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        return py::none();  // no loop for float64: the plain way raises numpy's error
    }
    const Py_ssize_t n = a.shape(0), m = a.shape(1), k = static_cast<Py_ssize_t>(colids.size());
    std::vector<Py_ssize_t> cols;
    for (py::handle c : colids) {
        Py_ssize_t j;
        if (!kv::column_index(c.ptr(), m, j)) return py::none();
        cols.push_back(j);
    }
    if (k == 0 || n == 0) return py::none();

    const bool with_x = !fx::truthy(return_new_cols_only);
    const Py_ssize_t width = (with_x ? m : 0) + k;
    const Py_ssize_t block = std::min(n, std::max<Py_ssize_t>(n / k, 4096));
    py::array_t<double> out({n, width});
    py::array_t<double> scratch({k, block});
    const py::dtype float64_type = py::dtype::of<double>();
    auto blocks = [&](const std::function<void(Py_ssize_t)> &before_call) {
        for (Py_ssize_t r0 = 0; r0 < n; r0 += block) {
            const Py_ssize_t b = std::min(block, n - r0);
            for (Py_ssize_t c = 0; c < k; ++c) {
                // X[r0:r0 + b, col] and scratch[c, :b], made as numpy's indexing makes them
                const char *x = static_cast<const char *>(a.data());
                py::array src(float64_type, {b}, {a.strides(0)}, x + r0 * a.strides(0) + cols[c] * a.strides(1), X);
                py::array dst(float64_type, {b}, {Py_ssize_t(sizeof(double))}, scratch.mutable_data() + c * block,
                              scratch);
                before_call(c);
                fun(src, dst);  // the output given by position, as out= gives it
            }
            const char *x = static_cast<const char *>(a.data());
            const double *sc = scratch.data();
            double *o = out.mutable_data();
            for (Py_ssize_t r = 0; r < b; ++r) {
                double *dst = o + (r0 + r) * width;
                if (with_x) {
                    const char *src = x + (r0 + r) * a.strides(0);
                    for (Py_ssize_t j = 0; j < m; ++j) dst[j] = *reinterpret_cast<const double *>(src + j * a.strides(1));
                    dst += m;
                }
                for (Py_ssize_t c = 0; c < k; ++c) {
                    double v = sc[c * block + r];
                    dst[c] = std::isfinite(v) ? v : 0.0;
                }
            }
        }
    };
    if (block == n) {
        blocks([](Py_ssize_t) {});
        return std::move(out);
    }
    py::dict user = kv::handles().np_geterr();
    std::vector<int> flags(static_cast<size_t>(k), 0);  // per new column, as one call per column would raise
    Py_ssize_t current = 0;
    py::cpp_function record([&](py::object, int flag) { flags[static_cast<size_t>(current)] |= flag; });
    py::dict settings;
    settings["all"] = py::str("call");
    settings["call"] = record;
    fx::with_errstate(kv::handles().numpy, settings, [&] { blocks([&](Py_ssize_t c) { current = c; }); });
    if (!kv::report_as_numpy(user, flags, fun)) return py::none();
    return std::move(out);
}

py::object transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    if (fx::forms::is_frame(X)) X = kv::plain_array(X);  // a frame reads as its values, as in fit
    fx::require_dense(X, "UX1.transform");  // before the array check: sparse input is refused by name
    FX_ASSERT_NOMSG(kv::is_ndarray(X));
    X = kv::plain_array(X);
    if (kv::single_column_transform_refused(self, X)) return py::none();
    py::list colids(fx::snapshot(self.attr(kv::handles().text.colids_)));  // our own copy: `fun` may change colids_
    py::object fast = fast_result(self, X, colids, return_new_cols_only);
    if (!fast.is_none()) {
        store_names(self, colids, nullptr);
        return fast;
    }
    py::list new_cols = kv::run_candidates(self, X, n_jobs, colids);
    store_names(self, colids, &new_cols);
    return self.attr(kv::handles().text.safe_computed_columns)(new_cols, X, return_new_cols_only);
}

}  // namespace
}  // namespace ux1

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
    using namespace ux1;
    // covered by tests/morvane/transforms/karvel/test_ux1.py
    UX1 = fx::leak(
        kv::TransformClass(m, "UX1", kUX1Doc)
            .init(&ux1_init, py::arg("fun"), py::arg("name") = py::none(), py::arg("datatypes") = py::none(),
                  py::arg("feat_constraints") = py::none())
            .transform(&transform)
            .descriptor(&get_candidates_space_descriptor)
            .candidates(&get_candidates)
            .namestr()
            .fit(&fit)
            .constraint_test("all_fc_satisifed", "feat_constraints", "col_name")
            .exec_tr(&exec_tr, "colid")
            // new columns take the input's float dtype, NaN among them made 0; columns no
            // datatype selects, texts among them, pass through
            .tags(fx::Tags().preserves_floats().allow_nan().string())
            .finish());
    own_exec_tr = fx::leak(UX1.attr("exec_tr"));
}
