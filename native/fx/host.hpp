// fx/host.hpp -- small host operations on one error convention, snapshots,
// host texts and scope guards for host state
//
// Error convention: every helper here raises the host's own exception (a
// py::error_already_set carrying it), never a pybind11 cast error.
#pragma once
#include "runtime.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <initializer_list>
#include <utility>

namespace FX_HIDDEN fx {

// ---------------------------------------------------------------- snapshots
// tuple(container): the items of a list, dict keys, set or any iterable, each
// held by the tuple. Native code walks the snapshot, never the caller's
// container, whenever the walk may run host code (a hash, a comparison,
// __str__, a user function): that code may empty the container and free the
// items under a borrowed pointer. A tuple given is returned as it is (it
// cannot change).
inline py::tuple snapshot(py::handle container) {
    PyObject *t = PySequence_Tuple(container.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}

// ---------------------------------------------------------------- building host containers
// [a, b, ...] as a host list, each item held by the list
inline py::list list_of(std::initializer_list<py::handle> items) {
    py::list out;
    for (py::handle item : items) out.append(item);
    return out;
}
// list(seq): a new list even when seq is one (an operator keeps its own)
inline py::list new_list(py::handle seq) {
    PyObject *l = PySequence_List(seq.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// list(range(n))
inline py::list range_list(Py_ssize_t n) {
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyLong_FromSsize_t(i);
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, v);
    }
    return out;
}
// {"key": value, ...} as a host dict, keys in the order given
inline py::dict dict_of(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict out;
    for (const auto &item : items) out[item.first] = item.second;
    return out;
}

// ---------------------------------------------------------------- small host operations
// obj[key]
inline py::object item(py::handle obj, py::handle key) {
    PyObject *r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object item(py::handle obj, Py_ssize_t i) { return item(obj, py::int_(i)); }
// obj[key] = value
inline void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
// X[:, j]
inline py::object column(py::handle X, py::handle j) {
    return item(X, py::make_tuple(py::slice(py::none(), py::none(), py::none()), j));
}
inline py::object column(py::handle X, Py_ssize_t j) { return column(X, py::int_(j)); }
// X[:, j] = value
inline void set_column(py::handle X, py::handle j, py::handle value) {
    set_item(X, py::make_tuple(py::slice(py::none(), py::none(), py::none()), j), value);
}
// `value in container`
inline bool contains(py::handle container, py::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// isinstance(o, cls), cls a class or a tuple of classes
inline bool isinstance(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// X.shape[axis], as a C++ integer; the host's own error when X has no such axis
// or the length is not an index
inline Py_ssize_t shape(py::handle X, Py_ssize_t axis) {
    py::object n = item(X.attr("shape"), axis);
    Py_ssize_t v = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}
// operator.index(o) as a C++ integer: host ints, numpy integers and bools are
// positions; anything else (a float, None, a text) raises the host's TypeError,
// a value beyond the C range its OverflowError
inline Py_ssize_t index(py::handle o) {
    Py_ssize_t v = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}
// len(o)
inline Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}
// str(uuid.uuid4()), drawn through `uuid_module` (a module global read by the caller,
// so a replaced uuid module takes effect)
inline py::str uuid_text(py::handle uuid_module) {
    return py::str(uuid_module.attr("uuid4")());
}

// ---------------------------------------------------------------- handles imported once
// A handle the first call fetches and every later call reuses, for code that is
// not a module's init (helpers, kernels). A function-local static initialised by
// an import can deadlock when the import releases the GIL; pybind11's call-once
// storage releases it while it waits. Never destroyed, like every handle fetched
// at import. Each lambda has its own storage:
//   py::handle proto = fx::once([] { return py::module_::import("onnx").attr("TensorProto"); });
template <typename Make>
py::handle once(Make make) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([&] { return py::object(make()); }).get_stored();
}

// ---------------------------------------------------------------- host texts
// A Python text may hold any code point, lone surrogates included (os.fsdecode
// gives them): it has no UTF-8 form, so names, messages and comparisons stay
// host texts. A std::string is only for texts known to be encodable.

// str(o), as a host text
inline py::str text(py::handle o) {
    PyObject *r = PyObject_Str(o.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}
// repr(o), as a host text
inline py::str text_repr(py::handle o) {
    PyObject *r = PyObject_Repr(o.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

namespace detail {
inline py::object text_piece(const char *s) { return py::str(s); }
inline py::object text_piece(const std::string &s) { return py::str(s); }
inline py::object text_piece(py::handle o) { return text(o); }
template <typename Policy>
py::object text_piece(const py::detail::accessor<Policy> &o) { return text(py::object(o)); }
}  // namespace detail

// "".join(parts), the host texts of a list joined
inline py::str join(py::handle parts) {
    PyObject *r = PyUnicode_Join(py::str("").ptr(), parts.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// The concatenation of the pieces as a host text: C++ texts are UTF-8, host
// objects give their str(). cat("column ", name, " is empty")
template <typename... Pieces>
py::str cat(const Pieces &...pieces) {
    py::list parts;
    (parts.append(detail::text_piece(pieces)), ...);
    return join(parts);
}

// `raise exc_type(msg)` with a host text message: fx::raise_with(exc_type, cat(...)).

// Whether the host text `s` equals the ASCII text `ascii` (false for a non-text).
inline bool text_is(py::handle s, const char *ascii) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), ascii) == 0;
}
// `needle in str(o)`: for reading the text of a caught error
inline bool text_contains(py::handle o, const char *needle) {
    py::str t = text(o);
    int r = PyUnicode_Contains(t.ptr(), py::str(needle).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// The UTF-8 form of str(o) for a log line, where the text may carry any code
// point: a lone surrogate shows as its escape (\udc80) instead of failing.
inline std::string log_text(py::handle o) {
    py::str t = text(o);
    PyObject *b = PyUnicode_AsEncodedString(t.ptr(), "utf-8", "backslashreplace");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

// ---------------------------------------------------------------- dense input
// A method that cannot use a scipy sparse matrix or array refuses one with a
// TypeError that names the method and what to do, as scikit-learn's own input
// checks do, rather than with whatever error the first array operation gives
// (which changes from one scipy release to the next): require_dense(X, "UX1.fit").
inline void require_dense(py::handle X, const char *method) {
    py::handle issparse = once([] { return py::module_::import("scipy.sparse").attr("issparse"); });
    if (truthy(issparse(X)))
        raise(PyExc_TypeError, std::string(method) +
                                   " takes a dense array; sparse input is not supported: convert the sparse "
                                   "matrix first, for instance with X.toarray()");
}

// ---------------------------------------------------------------- rebindable calls
// A call the behaviour requires to go through a module attribute (a caller may
// replace `module.name` and expects the module's own code to call the
// replacement). The handle takes the native path while the attribute is still
// the module's own function, and calls whatever the attribute holds otherwise.
// Every such name is declared once, in the module's module.cpp, with
// declare_rebindable (after the functions are defined); the conformance suite
// replaces each declared name and checks that the replacement is called. Every
// other call between the module's own functions is a direct C++ call.
//
//   static fx::Rebindable numpy_isin_h{"numpy_isin"};
//   py::object mask = numpy_isin_h.call(&numpy_isin, X, refs, debug);
class Rebindable {
  public:
    explicit constexpr Rebindable(const char *name) : name_(name) {}
    const char *name() const { return name_; }
    // Whether module.<name> is still the module's own function.
    bool is_own() const {
        PyObject *cur = PyDict_GetItemString(PyModule_GetDict(rt().module.ptr()), name_);  // borrowed
        return cur && cur == own();
    }
    // What module.<name> holds now.
    py::object current() const { return module_attr(name_); }
    template <typename Native, typename... Args>
    py::object call(Native &&native, Args &&...args) const {
        if (is_own()) return py::object(native(std::forward<Args>(args)...));
        return current()(std::forward<Args>(args)...);
    }

  private:
    PyObject *own() const {
        if (!own_) {
            for (auto &d : rt().rebindable)
                if (d.first == name_) own_ = d.second;
            if (!own_)
                raise(PyExc_RuntimeError, std::string("fx: ") + name_ + " is not declared rebindable");
        }
        return own_;
    }
    const char *name_;
    mutable PyObject *own_ = nullptr;
};

// Declares the module's rebindable names; the module keeps the tuple of names
// as __fx_rebindable__ for the conformance suite.
inline void declare_rebindable(py::module_ &m, std::initializer_list<const char *> names) {
    py::list listed;
    for (const char *name : names) {
        py::object f = m.attr(name);
        rt().rebindable.emplace_back(name, leak(f).ptr());
        listed.append(py::str(name));
    }
    m.attr("__fx_rebindable__") = py::tuple(listed);
}

// ---------------------------------------------------------------- host state
// `with manager: body()`, the host's with statement: __enter__, then body; on
// every exit __exit__ runs. A failing body's exception is given to __exit__ and
// raised again unchanged (unless __exit__ swallows it, as the statement would
// let it); an error raised by __exit__ itself has the body's as its context.
// Used for host state such as numpy's error state, which must not stay changed
// after a failure.
namespace detail {
// __exit__(*exc_info) of a failing body: the body's error raised again unchanged
// unless __exit__ swallows it (answers true); an error of __exit__ itself gets
// the body's as its context, as in the host. Answers whether it was swallowed.
inline bool exit_with_error(py::handle exit, py::error_already_set &e) {
    py::object et = e.type(), ev = e.value(), tb = e.trace();
    try {
        return truthy(exit(et, ev, tb ? tb : py::none()));
    } catch (py::error_already_set &from_exit) {
        from_exit.restore();
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        PyErr_NormalizeException(&t, &v, &b);
        if (v && v != ev.ptr()) PyException_SetContext(v, ev.inc_ref().ptr());
        PyErr_Restore(t, v, b);
        throw py::error_already_set();
    }
}
}  // namespace detail

// `with manager as entered: body(entered)`: body receives what __enter__ returned
// (catch_warnings(record=True) gives its list of recorded warnings).
template <typename Body>
auto with_scope_as(py::handle manager, Body &&body) -> decltype(body(std::declval<py::object>())) {
    using R = decltype(body(std::declval<py::object>()));
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(manager));
    py::object exit = type.attr("__exit__").attr("__get__")(manager, type);
    py::object entered = type.attr("__enter__")(manager);
    if constexpr (std::is_void_v<R>) {
        try {
            body(entered);
        } catch (py::error_already_set &e) {
            if (!detail::exit_with_error(exit, e)) throw;
            return;
        }
        exit(py::none(), py::none(), py::none());
    } else {
        R out = R(py::none());  // what the with statement gives when __exit__ swallows the error
        try {
            out = body(entered);
        } catch (py::error_already_set &e) {
            if (!detail::exit_with_error(exit, e)) throw;
            return out;
        }
        exit(py::none(), py::none(), py::none());
        return out;
    }
}

template <typename Body>
auto with_scope(py::handle manager, Body &&body) -> decltype(body()) {
    return with_scope_as(manager, [&](const py::object &) { return body(); });
}

// body(), then restore() however the body ends. After a body that failed, a
// failure to restore is dropped: the body's error goes on.
template <typename Body, typename Restore>
void then_restore(Body &&body, Restore &&restore) {
    try {
        body();
    } catch (...) {
        try {
            restore();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    restore();
}

// np.errstate(**settings) around body: numpy's error state restored on every exit.
template <typename Body>
auto with_errstate(py::handle numpy, py::dict settings, Body &&body) -> decltype(body()) {
    py::object manager = numpy.attr("errstate")(**settings);
    return with_scope(manager, std::forward<Body>(body));
}

}  // namespace fx
