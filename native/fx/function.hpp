// fx/function.hpp -- native functions that behave like Python functions
//
// A pybind11 function is wrapped in a small heap type that is callable through
// vectorcall, binds to instances through __get__ like a `def` function, carries
// __name__/__qualname__/__module__/__doc__ and a real inspect.Signature built
// from the very py::arg / py::arg_v list given to pybind11 (so defaults are the
// same objects), and pickles by reference (module + qualname).
#pragma once
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#define FX_HIDDEN __attribute__((visibility("hidden")))

namespace FX_HIDDEN fx {
namespace py = pybind11;

// Annotations of a signature, as Python would store them; texts by convention
// (the modules use postponed annotations). `annotate({{"y", "np.ndarray"}})`.
struct annotate {
    std::vector<std::pair<std::string, std::string>> items;
    annotate(std::initializer_list<std::pair<std::string, std::string>> l) : items(l) {}
};

namespace detail {

struct NativeFunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *func;  // the pybind11 function
    PyObject *dict;  // __name__, __qualname__, __module__, __doc__, __signature__
};

// A TypeError from pybind11's overload resolution lists C++ signatures. When the
// arguments do not bind to __signature__, give the host's own message instead,
// taken from a plain Python function of the same signature and qualified name
// ("f() missing 1 required positional argument: 'X'"). Error path only.
inline void rewrite_binding_error(PyObject *self, PyObject *const *args, size_t nargsf,
                                  PyObject *kwnames) {
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    try {
        py::handle h(self);
        Py_ssize_t n = PyVectorcall_NARGS(nargsf);
        py::tuple a(n);
        for (Py_ssize_t i = 0; i < n; ++i) a[i] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict kw;
        if (kwnames)
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j)
                kw[PyTuple_GET_ITEM(kwnames, j)] = py::reinterpret_borrow<py::object>(args[n + j]);
        py::object sig = h.attr("__signature__");
        try {
            sig.attr("bind")(*a, **kw);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            py::dict scope;
            scope["sig"] = sig;
            scope["qualname"] = h.attr("__qualname__");
            scope["name"] = h.attr("__name__");
            py::exec(R"(
_params = [p.replace(default=None, annotation=p.empty) if p.default is not p.empty
           else p.replace(annotation=p.empty) for p in sig.parameters.values()]
_text = str(sig.replace(parameters=_params, return_annotation=sig.empty))
_ns = {}
exec("def _f" + _text + ": pass", _ns)
twin = _ns["_f"]
twin.__code__ = twin.__code__.replace(co_name=name, co_qualname=qualname)
twin.__name__, twin.__qualname__ = name, qualname
)", scope);
            try {
                scope["twin"](*a, **kw);
            } catch (py::error_already_set &te) {
                if (te.matches(PyExc_TypeError)) {
                    Py_XDECREF(et);
                    Py_XDECREF(ev);
                    Py_XDECREF(tb);
                    te.restore();
                    return;
                }
            }
        }
    } catch (...) {
    }
    PyErr_Restore(et, ev, tb);
}

// pybind11 turns keyword names into UTF-8 when it reports a call it cannot match, and a
// name holding a lone surrogate then ends the process; such names are checked here first.
inline bool has_unencodable_name(PyObject *kwnames) {
    if (!kwnames) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i) {
        if (!PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, i), nullptr)) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

inline PyObject *nf_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    if (has_unencodable_name(kwnames)) {
        // the host's own twin of the signature decides: its TypeError stands, or the call goes on
        PyObject *mark = PyObject_CallFunction(PyExc_TypeError, "s", "keyword name");
        if (!mark) return nullptr;
        PyErr_SetObject(PyExc_TypeError, mark);
        rewrite_binding_error(self, args, nargsf, kwnames);
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        bool refused = ev != mark;
        Py_DECREF(mark);
        if (refused) {
            PyErr_Restore(et, ev, tb);
            return nullptr;
        }
        Py_XDECREF(et);
        Py_XDECREF(ev);
        Py_XDECREF(tb);
    }
    PyObject *r = PyObject_Vectorcall(reinterpret_cast<NativeFunctionObject *>(self)->func, args,
                                      nargsf, kwnames);
    if (!r && PyErr_ExceptionMatches(PyExc_TypeError))
        rewrite_binding_error(self, args, nargsf, kwnames);
    return r;
}
inline int nf_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *o = reinterpret_cast<NativeFunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->func);
    Py_VISIT(o->dict);
    return 0;
}
inline int nf_clear(PyObject *self) {
    auto *o = reinterpret_cast<NativeFunctionObject *>(self);
    Py_CLEAR(o->func);
    Py_CLEAR(o->dict);
    return 0;
}
inline void nf_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    nf_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}
inline PyObject *nf_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}
// A str result makes pickle store a global reference: module + qualname.
inline PyObject *nf_reduce(PyObject *self, PyObject *) {
    return PyObject_GetAttrString(self, "__qualname__");
}
inline PyObject *nf_repr(PyObject *self) {
    PyObject *m = PyObject_GetAttrString(self, "__module__");
    PyObject *q = m ? PyObject_GetAttrString(self, "__qualname__") : nullptr;
    PyObject *r = q ? PyUnicode_FromFormat("<function %U.%U>", m, q) : nullptr;
    Py_XDECREF(m);
    Py_XDECREF(q);
    return r;
}

// One type per extension module (the header is compiled into each, hidden).
inline PyTypeObject *native_function_type() {
    static PyTypeObject *tp = nullptr;  // created under the GIL at module init
    if (tp) return tp;
    static PyMethodDef methods[] = {{"__reduce__", nf_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunctionObject, dict), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunctionObject, vectorcall), READONLY,
         nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, (void *) nf_dealloc},
                                  {Py_tp_traverse, (void *) nf_traverse},
                                  {Py_tp_clear, (void *) nf_clear},
                                  {Py_tp_call, (void *) PyVectorcall_Call},
                                  {Py_tp_descr_get, (void *) nf_descr_get},
                                  {Py_tp_repr, (void *) nf_repr},
                                  {Py_tp_methods, methods},
                                  {Py_tp_members, members},
                                  {Py_tp_getset, getset},
                                  {0, nullptr}};
    static PyType_Spec spec = {"fenrix_libs.function", sizeof(NativeFunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                               slots};
    tp = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!tp) throw py::error_already_set();
    return tp;
}

inline py::object wrap_native(py::object func, py::dict attrs) {
    auto *o = PyObject_GC_New(NativeFunctionObject, native_function_type());
    if (!o) throw py::error_already_set();
    o->vectorcall = nf_vectorcall;
    o->func = func.release().ptr();
    o->dict = attrs.release().ptr();
    PyObject_GC_Track(o);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(o));
}

template <typename Sig> struct sig_info;
template <typename R, typename... A> struct sig_info<R(A...)> {
    static constexpr bool has_kwargs = (std::is_same<py::kwargs, std::decay_t<A>>::value || ...);
    static constexpr int args_pos = [] {
        constexpr bool is_args[] = {false, std::is_same<py::args, std::decay_t<A>>::value...};
        for (int i = 1; i < (int) sizeof(is_args); ++i)
            if (is_args[i]) return i - 1;
        return -1;
    }();
};

// Builds inspect.Signature from the pybind11 extras, in the order given.
struct SigBuilder {
    py::object Parameter = py::module_::import("inspect").attr("Parameter");
    py::list params;
    py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    const char *doc = nullptr;
    py::dict annotations;
    void add(const py::arg_v &a) {
        params.append(Parameter(a.name, kind, py::arg("default") = a.value));  // same object
    }
    void add(const py::arg &a) { params.append(Parameter(a.name, kind)); }
    void add(const py::kw_only &) { kind = Parameter.attr("KEYWORD_ONLY"); }
    void add(const py::pos_only &) {
        for (size_t i = 0; i < params.size(); ++i)
            params[i] = params[i].attr("replace")(py::arg("kind") = Parameter.attr("POSITIONAL_ONLY"));
    }
    void add(const char *d) { doc = d; }
    void add(const annotate &a) {
        for (auto &kv : a.items) annotations[py::str(kv.first)] = py::str(kv.second);
    }
    template <typename T> void add(const T &) {}  // other pybind11 extras carry no signature
    py::object finish() {
        py::object empty = py::module_::import("inspect").attr("Signature").attr("empty");
        py::list out;
        for (auto p : params) {
            py::object name = p.attr("name");
            if (annotations.contains(name))
                out.append(p.attr("replace")(py::arg("annotation") = annotations[name]));
            else
                out.append(p);
        }
        py::object ret = annotations.contains("return") ? py::object(annotations["return"]) : empty;
        return py::module_::import("inspect").attr("Signature")(out, py::arg("return_annotation") = ret);
    }
};

// pybind11 must not see annotate{} (it only knows its own extras).
template <typename F, typename Tuple, size_t... I>
py::cpp_function make_cpp_function(F &&f, const char *name, const Tuple &t, std::index_sequence<I...>) {
    return py::cpp_function(std::forward<F>(f), py::name(name), std::get<I>(t)...);
}
template <typename... T> struct filtered;
template <> struct filtered<> {
    static std::tuple<> get() { return {}; }
};
template <typename H, typename... T> struct filtered<H, T...> {
    static auto get(const H &h, const T &...t) {
        if constexpr (std::is_same<H, annotate>::value)
            return filtered<T...>::get(t...);
        else
            return std::tuple_cat(std::tuple<const H &>(h), filtered<T...>::get(t...));
    }
};
}  // namespace detail

// A native function named `qualname` in `module`; `extra` are pybind11's
// py::arg / py::arg_v / docstring extras, plus fx::annotate.
template <typename F, typename... Extra>
py::object native_function(const std::string &module, const std::string &qualname, F &&f,
                           const Extra &...extra) {
    using Info = detail::sig_info<py::detail::function_signature_t<std::decay_t<F>>>;
    detail::SigBuilder sb;
    (sb.add(extra), ...);
    if (Info::args_pos >= 0) {
        sb.params.attr("insert")(Info::args_pos,
                                 sb.Parameter("args", sb.Parameter.attr("VAR_POSITIONAL")));
        for (size_t i = Info::args_pos + 1; i < sb.params.size(); ++i)
            sb.params[i] = sb.params[i].attr("replace")(
                py::arg("kind") = sb.Parameter.attr("KEYWORD_ONLY"));
    }
    if (Info::has_kwargs) sb.params.append(sb.Parameter("kwargs", sb.Parameter.attr("VAR_KEYWORD")));
    // The pybind11 name is the qualified name: never a bare "__init__" (pybind11
    // would take it for its own constructor), and its messages read well.
    auto kept = detail::filtered<Extra...>::get(extra...);
    py::cpp_function cf = detail::make_cpp_function(
        std::forward<F>(f), qualname.c_str(), kept,
        std::make_index_sequence<std::tuple_size<decltype(kept)>::value>{});
    py::dict d;
    d["__name__"] = qualname.substr(qualname.rfind('.') + 1);
    d["__qualname__"] = qualname;
    d["__module__"] = module;
    d["__doc__"] = sb.doc ? py::object(py::str(sb.doc)) : py::object(py::none());
    d["__signature__"] = sb.finish();
    if (py::len(sb.annotations)) d["__annotations__"] = sb.annotations;
    return detail::wrap_native(std::move(cf), std::move(d));
}

// A new function object calling what the native function `made` calls, with a
// copy of its attributes (name, signature, ...): what a def statement run again
// makes, without building them again.
inline py::object same_native_function(py::handle made) {
    if (Py_TYPE(made.ptr()) != detail::native_function_type()) throw std::logic_error("not a native function");
    auto *o = reinterpret_cast<detail::NativeFunctionObject *>(made.ptr());
    PyObject *attrs = PyDict_Copy(o->dict);
    if (!attrs) throw py::error_already_set();
    return detail::wrap_native(py::reinterpret_borrow<py::object>(o->func), py::reinterpret_steal<py::dict>(attrs));
}

// Module-level function, published as attribute `name` of `m`.
template <typename F, typename... Extra>
py::object def_function(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    py::object fn = native_function(m.attr("__name__").cast<std::string>(), name,
                                    std::forward<F>(f), extra...);
    m.attr(name) = fn;
    return fn;
}

}  // namespace fx
