// fx/preprocessor.hpp -- the frame shared by the column preprocessors
//
// Each preprocessor module of fenrix_libs.transformers.exportable binds the same
// names (time, the scikit-learn bases and validators, the debugging module's
// switches and logger) and runs the same checks, debug lines and timing around
// its own work. The names are module globals read at every call, so a caller can
// switch timing on for one module by setting its attribute.
#pragma once
#include "classes.hpp"
#include "forms.hpp"
#include "host.hpp"
#include "tags.hpp"

#include <functional>
#include <string>
#include <utility>

namespace FX_HIDDEN fx {
namespace preproc {

// The frame's imports, bound on the module in this order; `after_time` binds
// what a member imports between the clock and the scikit-learn names.
inline void bind_frame_names(py::module_ &m, const std::function<void()> &after_time = {}) {
    m.attr("time") = py::module_::import("time").attr("time");
    if (after_time) after_time();
    py::module_ base = py::module_::import("sklearn.base");
    m.attr("BaseEstimator") = base.attr("BaseEstimator");
    m.attr("TransformerMixin") = base.attr("TransformerMixin");
    py::module_ utils = py::module_::import("sklearn.utils");
    m.attr("check_array") = utils.attr("check_array");
    m.attr("validation") = py::module_::import("sklearn.utils.validation");
    py::module_ dbg = py::module_::import("fenrix_libs.transformers.exportable._debug");
    m.attr("debug_timings") = dbg.attr("debug_timings");
    m.attr("debug_transform_return") = dbg.attr("debug_transform_return");
    m.attr("logger") = dbg.attr("logger");
}

inline py::tuple frame_bases(py::module_ &m) {
    return py::make_tuple(m.attr("BaseEstimator"), m.attr("TransformerMixin"));
}

// scikit-learn's validate_data without array checks: records n_features_in_ in
// fit (reset) and compares the column count against it in transform.
inline void validate(py::handle self, py::handle X, py::handle y, bool reset) {
    py::object validate_data = module_attr("validation").attr("validate_data");
    if (reset)
        validate_data(self, py::arg("X") = X, py::arg("y") = y, py::arg("reset") = true,
                      py::arg("skip_check_array") = true, py::arg("ensure_2d") = true);
    else
        validate_data(self, py::arg("X") = X, py::arg("reset") = false,
                      py::arg("skip_check_array") = true, py::arg("ensure_2d") = true);
}

// "<rows>x<values per row>", the values per row read from reshape(rows, -1).
inline std::string shape_text(py::handle X) {
    py::object rows = X.attr("shape")[py::int_(0)];
    py::object width = X.attr("reshape")(rows, -1).attr("shape")[py::int_(1)];
    return utf8(text(rows)) + "x" + utf8(text(width));
}

// The same text for fit, which must never fail because of a debug line: an
// input without rows (reshape cannot infer a width) or without reshape (a data
// frame, a list) is described by numpy's shape of it, or by "?".
inline std::string shape_text_never_failing(py::handle X) {
    try {
        return shape_text(X);
    } catch (py::error_already_set &e) {
        if (!is_exception_family(e)) throw;
    }
    try {
        py::tuple shape = py::module_::import("numpy").attr("shape")(X);
        if (shape.empty()) return "?x?";
        Py_ssize_t width = 1;
        for (size_t i = 1; i < shape.size(); ++i) width *= index(shape[i]);
        return utf8(text(shape[0])) + "x" + std::to_string(width);
    } catch (py::error_already_set &e) {
        if (!is_exception_family(e)) throw;
    }
    return "?x?";
}

inline void debug_line(const std::string &text) { module_attr("logger").attr("debug")(text); }
inline bool timings_on() { return truthy(module_attr("debug_timings")); }
inline py::object now() { return module_attr("time")(); }
inline std::string elapsed_since(py::handle start) {
    py::object stop = now();
    PyObject *d = PyNumber_Subtract(stop.ptr(), start.ptr());
    if (!d) throw py::error_already_set();
    return utf8(text(py::reinterpret_steal<py::object>(d)));
}

// "<Class>: Starting fit(" ... "<Class>: Ending transform(" ...
inline std::string line_head(const char *cls, const char *what, const char *method) {
    return std::string(cls) + ": " + what + " " + method + "(";
}

// A member's own check of the fitted input, made before the fit lines.
using FitCheck = std::function<void(py::handle self, py::handle X)>;

// fit: validate (recording n_features_in_), the member's check when it has one,
// then the Starting and Ending lines.
inline py::object fit_frame(py::handle self, py::handle X, py::handle y, const char *cls,
                            const FitCheck &check = nullptr) {
    validate(self, X, y, true);
    if (check) check(self, X);
    std::string shape = shape_text_never_failing(X);
    debug_line(line_head(cls, "Starting", "fit") + shape + ")");
    bool timed = timings_on();
    py::object start = timed ? now() : py::object();
    if (timed)
        debug_line(line_head(cls, "Ending", "fit") + shape + "), elapsed_time (s): " +
                   elapsed_since(start));
    else
        debug_line(line_head(cls, "Ending", "fit") + shape + ")");
    return py::reinterpret_borrow<py::object>(self);
}

inline bool has_ndim_2(py::handle X) { return compare(X.attr("ndim"), py::int_(2), Py_EQ); }

// The input checks of transform: the dimension assertion (when the member has
// it), check_array, and the column count once fit has recorded it.
inline void check_transform_input(py::handle self, py::handle X, bool assert_ndim) {
    if (assert_ndim) FX_ASSERT_NOMSG(has_ndim_2(X));
    // ensure_all_finite is the current name of the keyword once called force_all_finite
    module_attr("check_array")(X, py::arg("ensure_min_features") = 1,
                               py::arg("ensure_min_samples") = 1, py::arg("dtype") = py::none(),
                               py::arg("ensure_all_finite") = "allow-nan",
                               py::arg("accept_sparse") = true);
    if (py::hasattr(self, "n_features_in_")) validate(self, X, py::none(), false);
}

// transform: checks, Starting line, the member's work (timed on request),
// Ending line built from the result, and the return line on request.
inline py::object transform_frame(py::handle self, py::handle X, const char *cls, bool assert_ndim,
                                  const std::function<py::object()> &work) {
    check_transform_input(self, X, assert_ndim);
    // the members work on numpy arrays; a frame, which has no reshape, is refused by
    // name with the AttributeError it met building the line below
    forms::refuse_frame(X, std::string(cls) + ".transform", false, PyExc_AttributeError);
    debug_line(line_head(cls, "Starting", "transform") + shape_text(X) + ")");
    bool timed = timings_on();
    py::object start = timed ? now() : py::object();
    py::object Y = work();
    if (timed)
        debug_line(line_head(cls, "Ending", "transform") + shape_text(Y) +
                   "), elapsed_time (s): " + elapsed_since(start));
    else
        debug_line(line_head(cls, "Ending", "transform") + shape_text(Y) + ")");
    if (truthy(module_attr("debug_transform_return")))
        debug_line(utf8(text(py::type::handle_of(self).attr("__name__"))) + ".transform(" + utf8(text(X)) +
                   ")->" + utf8(text(Y)));
    return Y;
}

inline bool equals_text(py::handle value, const char *text) {
    return compare(value, py::str(text), Py_EQ);
}

// The column members rewrite dense arrays column by column.
inline void require_dense(py::handle X, const char *cls) { fx::require_dense(X, (std::string(cls) + ".transform").c_str()); }

// The start of the column members' active branch: a new object-dtype copy of
// the dense X, rewritten column by column; X itself is never written.
inline py::object object_copy(py::handle X, const char *cls) {
    require_dense(X, cls);
    return X.attr("astype")("object");
}

// X as the members hand it to the array utilities (fx::forms): numpy 'U' and 'S'
// texts as object arrays and, where `missing_as_nan`, an object array's None,
// pd.NA and NaT as NaN, so every form of the same values gives one answer. A
// plain X comes back as itself; X itself is never written. Anything that is no
// numpy array (a sparse matrix) is X.
inline py::object plain_input(py::handle X, bool missing_as_nan = true) {
    if (!py::isinstance<py::array>(X)) return py::reinterpret_borrow<py::object>(X);
    py::object plain = forms::plain(X);
    return missing_as_nan ? forms::nan_for_missing(plain) : plain;
}

// The index (:, j) of column j
inline py::tuple column_index(Py_ssize_t j) { return py::make_tuple(py::slice(), py::int_(j)); }

// A member's own step of transform, run inside the frame.
using Work = std::function<py::object(py::object self, py::object X)>;

// The tags every member shares: fit only validates, so transform runs before it,
// and the checks pass NaN and texts through (check_array with dtype None and
// "allow-nan").
inline Tags frame_tags() { return Tags().requires_fit(false).allow_nan().string(); }

// The class of a member, on the frame's bases: its tags, the member's own methods
// (its __init__ first) through def, then the frame's fit and transform, whose
// debug lines are headed by the class name. With BaseEstimator first among the
// bases, its tags would win and carry no transformer tags; the member keeps its
// bases and order and states its tags itself.
class MemberBuilder {
  public:
    MemberBuilder(py::module_ &m, const char *cls, const char *doc, Tags tags)
        : cls_(cls), builder_(m, cls, frame_bases(m), doc) {
        def_tags(builder_, std::move(tags));
    }

    template <typename F, typename... Extra>
    MemberBuilder &def(const char *name, F &&f, const Extra &...extra) {
        builder_.def(name, std::forward<F>(f), extra...);
        return *this;
    }
    // fit: the frame, after the dimension assertion when `assert_ndim`, with the
    // member's `check` after the validation.
    MemberBuilder &fit(bool assert_ndim = false, FitCheck check = nullptr) {
        const char *cls = cls_;
        builder_.def(
            "fit",
            [cls, assert_ndim, check](py::object self, py::object X, py::object y) {
                if (assert_ndim) FX_ASSERT_NOMSG(has_ndim_2(X));
                return fit_frame(self, X, y, cls, check);
            },
            py::arg("self"), py::arg("X"), py::arg("y") = py::none());
        return *this;
    }
    // transform: `work` inside the frame, whose checks open with the dimension
    // assertion when `assert_ndim`.
    MemberBuilder &transform(Work work, bool assert_ndim = true) {
        const char *cls = cls_;
        builder_.def(
            "transform",
            [cls, assert_ndim, work](py::object self, py::object X) {
                return transform_frame(self, X, cls, assert_ndim, [&] { return work(self, X); });
            },
            py::arg("self"), py::arg("X"));
        return *this;
    }
    py::object finish() { return builder_.finish(); }

  private:
    const char *cls_;
    ClassBuilder builder_;
};

inline void store_activate_flag(py::object self, py::object activate_flag) {
    self.attr("activate_flag") = activate_flag;
}

// A member whose one parameter is activate_flag and whose work hands the whole
// array to `function`, a module global read at call time; switched off, it
// returns X itself.
inline py::object def_whole_array_member(py::module_ &m, const char *cls, const char *doc,
                                         const char *function, Tags tags) {
    return MemberBuilder(m, cls, doc, std::move(tags))
        .def("__init__", &store_activate_flag, py::arg("self"), py::arg("activate_flag") = true)
        .fit()
        .transform([function](py::object self, py::object X) -> py::object {
            if (!truthy(self.attr("activate_flag"))) return X;
            return module_attr(function)(plain_input(X));
        })
        .finish();
}

}  // namespace preproc
}  // namespace fx
