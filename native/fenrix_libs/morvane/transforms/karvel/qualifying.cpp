// fenrix_libs.morvane.transforms.karvel -- the qualifying-column test and its memo over one fit
#include "karvel.hpp"

namespace kv {

// ---------------------------------------------------------------- constraints and dtypes

bool rejects(py::handle result) {
    if (result.ptr() == Py_False) return true;
    if (result.ptr() == Py_True) return false;
    int r = PyObject_IsInstance(result.ptr(), h().np_bool.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1 && !fx::truthy(result);
}

bool all_fc_satisfied(py::handle tgraph, py::handle fcs, py::handle dfc, py::handle col_name) {
    const bool cached = !tgraph.is_none();
    for (py::handle fc : fcs) {
        py::object key = fc.attr("__name__");
        py::object result;
        if (cached && fx::truthy(tgraph.attr("fcache_contains_key")(key, col_name))) {
            result = tgraph.attr("does_col_satisfy_fc")(key, col_name);
        } else {
            result = py::reinterpret_borrow<py::object>(fc)(dfc);
            if (cached) tgraph.attr("add_to_fc_cache")(key, col_name, result);
        }
        if (rejects(result)) return false;
    }
    return true;
}

bool DtypeNames::contains(py::handle dtype_text) {
    if (!ready_) {
        names_ = expand_ ? resolve_datatypes(words_) : words_;
        ready_ = true;
    }
    return kv::contains(names_, dtype_text);
}

// ---------------------------------------------------------------- one fit's memo

namespace {
thread_local FitMemo *open_memo = nullptr;
}  // namespace

FitMemo::FitMemo(py::handle self)
    : previous_(open_memo), active_(py::getattr(self, "tgraph", py::none()).is_none()) {
    // a fit inside a predicate of this one keeps its own answers
    open_memo = active_ ? this : nullptr;
}
FitMemo::~FitMemo() { open_memo = previous_; }
FitMemo *FitMemo::current() { return open_memo; }

// ---------------------------------------------------------------- one pass over the columns

QualifyingPass::QualifyingPass(py::object df, py::object col_names, py::object col_dtypes, DtypeNames accepted,
                               py::object test, py::object fcs)
    : df_(std::move(df)), col_names_(std::move(col_names)), col_dtypes_(std::move(col_dtypes)),
      width_(column_count(df_)), accepted_(std::move(accepted)), test_(std::move(test)), fcs_(std::move(fcs)) {}

bool QualifyingPass::qualifies(Py_ssize_t i) {
    FitMemo *memo = FitMemo::current();
    if (!memo) return qualifies_now(i);
    PyObject *func = test_.ptr(), *owner = nullptr;
    if (PyMethod_Check(func)) {
        owner = PyMethod_GET_SELF(func);
        func = PyMethod_GET_FUNCTION(func);
    }
    FitMemo::Key key{func, owner, fcs_.ptr(), df_.ptr(), col_names_.ptr(), col_dtypes_.ptr(), i, name_at(i)};
    auto found = memo->answers.find(key);
    if (found != memo->answers.end()) return found->second;
    const bool r = qualifies_now(i);
    if (!kept_) {
        for (const py::object &o : {test_, fcs_, df_, col_names_, col_dtypes_}) memo->keep.push_back(o);
        kept_ = true;
    }
    memo->answers.emplace(key, r);
    return r;
}

Py_ssize_t QualifyingPass::name_at(Py_ssize_t i) const {
    return names_end_aligned ? static_cast<Py_ssize_t>(py::len(col_names_)) - width_ + i : i;
}

bool QualifyingPass::qualifies_now(Py_ssize_t i) {
    py::object text;
    try {
        text = py::str(item(col_dtypes_, i));
    } catch (py::error_already_set &e) {
        if (!on_unreadable_dtype || !fx::is_exception_family(e)) throw;
        on_unreadable_dtype(i);
        throw;
    }
    if (!accepted_.contains(text)) return false;
    py::object name = item(col_names_, name_at(i));
    py::object col = column(df_, i);
    return fx::truthy(fcs_ ? test_(fcs_, col, name) : test_(col, name));
}

py::list QualifyingPass::all() {
    py::list out;
    for (Py_ssize_t i = 0; i < width_; ++i)
        if (qualifies(i)) out.append(py::int_(i));
    return out;
}

}  // namespace kv
