// fenrix_libs.morvane.transforms.karvel -- the qualifying-column test and its memo over one fit
#include "karvel.hpp"

namespace kv {

// ---------------------------------------------------------------- constraints and dtypes

bool rejects(py::handle result) {
    if (result.ptr() == Py_False) return true;
    if (result.ptr() == Py_True) return false;
    return fx::isinstance(result, handles().np_bool) && !fx::truthy(result);
}

namespace {
// (function, interned name of the constraints attribute), leaked with the module's classes
std::vector<std::pair<PyObject *, PyObject *>> own_tests;

// The constraints attribute read by `test` when it is a bound own constraint test.
PyObject *own_test_constraints(PyObject *test) {
    if (!PyMethod_Check(test)) return nullptr;
    PyObject *fn = PyMethod_GET_FUNCTION(test);
    for (const auto &[own, constraints] : own_tests)
        if (own == fn) return constraints;
    return nullptr;
}
}  // namespace

void register_constraint_test(py::handle function, const char *constraints) {
    PyObject *name = PyUnicode_InternFromString(constraints);
    if (!name) throw py::error_already_set();
    own_tests.emplace_back(function.inc_ref().ptr(), name);
}

namespace {
// The column a qualifying pass is testing while its test runs, as the pass
// handed it over: the constraint test recognises that very column object and
// answers each constraint from the open memo.
struct Testing {
    FitMemo *memo;
    PyObject *df, *col;
    Py_ssize_t i;
};
thread_local const Testing *testing = nullptr;

struct TestingScope {
    explicit TestingScope(const Testing *t) : previous_(testing) { testing = t; }
    ~TestingScope() { testing = previous_; }
    TestingScope(const TestingScope &) = delete;
    TestingScope &operator=(const TestingScope &) = delete;

  private:
    const Testing *previous_;
};
}  // namespace

bool all_fc_satisfied(py::handle tgraph, py::handle fcs, py::handle dfc, py::handle col_name) {
    const bool cached = !tgraph.is_none();
    // without a graph, within a fit: each constraint asked once per column
    const Testing *t = !cached && testing && testing->col == dfc.ptr() ? testing : nullptr;
    for (py::handle fc : fcs) {
        py::object key = fc.attr(handles().text.dunder_name);
        py::object result;
        if (cached && fx::truthy(tgraph.attr("fcache_contains_key")(key, col_name))) {
            result = tgraph.attr("does_col_satisfy_fc")(key, col_name);
        } else if (t) {
            const auto at = std::make_tuple(fc.ptr(), t->df, t->i);
            auto found = t->memo->results.find(at);
            if (found != t->memo->results.end()) {
                result = found->second;
            } else {
                result = py::reinterpret_borrow<py::object>(fc)(dfc);
                t->memo->keep.push_back(py::reinterpret_borrow<py::object>(fc));
                t->memo->keep.push_back(py::reinterpret_borrow<py::object>(t->df));
                t->memo->results.emplace(at, result);
            }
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
    return fx::contains(names_, dtype_text);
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
      width_(fx::shape(df_, 1)), accepted_(std::move(accepted)), test_(std::move(test)), fcs_(std::move(fcs)) {}

bool QualifyingPass::qualifies(Py_ssize_t i) {
    FitMemo *memo = FitMemo::current();
    if (!memo) return qualifies_now(i);
    // a column asked again of this pass (the second argument, once per first column)
    if (i >= 0 && i < width_) {
        if (answered_.empty()) answered_.assign(static_cast<size_t>(width_), -1);
        signed char &a = answered_[static_cast<size_t>(i)];
        if (a < 0) a = memoized(memo, i) ? 1 : 0;
        return a == 1;
    }
    return memoized(memo, i);
}

bool QualifyingPass::memoized(FitMemo *memo, Py_ssize_t i) {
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

// The text of an entry's plain dtype ("Int64" and Int64Dtype() read as
// "int64"), once per entry object within a fit
py::object dtype_text(const py::object &entry) {
    FitMemo *memo = FitMemo::current();
    if (!memo) return py::str(fx::forms::plain_dtype(entry));
    auto found = memo->texts.find(entry.ptr());
    if (found != memo->texts.end()) return found->second;
    py::object text = py::str(fx::forms::plain_dtype(entry));
    memo->keep.push_back(entry);
    memo->texts.emplace(entry.ptr(), text);
    return text;
}

bool QualifyingPass::qualifies_now(Py_ssize_t i) {
    py::object text;
    try {
        text = dtype_text(fx::item(col_dtypes_, i));
    } catch (py::error_already_set &e) {
        if (!on_unreadable_dtype || !fx::is_exception_family(e)) throw;
        on_unreadable_dtype(i);
        throw;
    }
    if (!accepted_.contains(text)) return false;
    py::object name = fx::item(col_names_, name_at(i));
    py::object col = fx::column(df_, i);
    FitMemo *memo = FitMemo::current();
    const Testing here{memo, df_.ptr(), col.ptr(), i};
    TestingScope scope(memo ? &here : nullptr);
    if (!fcs_) {
        // the class's own test, run as its method would run it
        if (PyObject *constraints = own_test_constraints(test_.ptr())) {
            py::handle owner = PyMethod_GET_SELF(test_.ptr());
            return all_fc_satisfied(owner.attr(handles().text.tgraph), owner.attr(py::handle(constraints)), col, name);
        }
    }
    return fx::truthy(fcs_ ? test_(fcs_, col, name) : test_(col, name));
}

py::list QualifyingPass::all() {
    py::list out;
    for (Py_ssize_t i = 0; i < width_; ++i)
        if (qualifies(i)) out.append(py::int_(i));
    return out;
}

}  // namespace kv
