// fenrix_libs.morvane.transforms.karvel -- what crosses from a pool's worker to the caller
//
// multiprocessing pickles a task's outcome in the worker and loads it in the
// caller's result thread: an outcome that does not load there (an exception
// whose class cannot be built again from its args) ends that thread, and the
// call would wait for good; one that does not pickle comes back as
// multiprocessing's MaybeEncodingError, which names neither it nor the
// transform; an exception comes back with multiprocessing's traceback as its
// cause, in place of its own. So a task pickles what it sends itself, each
// part apart, and the call loads it: multiprocessing carries bytes alone.
//
// A candidate's error, whatever its class (SystemExit and the caller's own
// BaseExceptions too), comes back as it is: its cause and context with it
// (each link that crosses), and the worker's traceback as a note. One that
// cannot cross (it does not pickle in the worker, or does not load in the
// caller) fails the call with a RuntimeError naming the transform, the error's
// class and text, with the worker's traceback as text and nothing chained.
#include "pool.hpp"

#include <vector>

namespace kv {

namespace {
constexpr Py_ssize_t kChainLinks = 16;  // the exceptions of a chain sent at most

py::object pickle_module() { return py::module_::import("pickle"); }

// An error's class as a traceback names it: "ValueError", "mymodule.NoArgError".
py::object class_text(py::handle cls) {
    py::object name = py::getattr(cls, "__qualname__", py::none());
    if (!PyUnicode_Check(name.ptr())) name = py::str(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_name);
    py::object module = py::getattr(cls, "__module__", py::none());
    if (PyUnicode_Check(module.ptr()) && !fx::text_is(module, "builtins") && !fx::text_is(module, "__main__"))
        return fx::cat(module, ".", name);
    return name;
}

py::object class_of(py::handle error) { return class_text(py::type::handle_of(error)); }

// str(error), or what a traceback shows where that fails.
py::object message_text(py::handle error) {
    try {
        return fx::text(error);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        return py::str("<exception str() failed>");
    }
}

// The error's traceback as the worker would print it, chain and notes included.
py::object traceback_text(py::handle error) {
    try {
        py::object lines = py::module_::import("traceback").attr("format_exception")(error);
        return py::str("").attr("join")(lines);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        return fx::cat(class_of(error), ": ", message_text(error), "\n");
    }
}

py::object link_of(PyObject *got) {
    py::object link = py::reinterpret_steal<py::object>(got);  // a new reference, or null
    return link && PyExceptionInstance_Check(link.ptr()) ? link : py::object();
}

// The error and the exceptions it chains (cause, context), each pickled apart,
// so that a link that does not pickle is dropped and not the error: (its pickle
// or None, why it does not pickle or None, its cause's place or -1, its
// context's place or -1, its __suppress_context__), the error first.
py::tuple chain_of(py::handle error, py::handle dumps) {
    std::vector<py::object> found{py::reinterpret_borrow<py::object>(error)};
    auto place = [&](const py::object &link) -> Py_ssize_t {
        if (!link) return -1;
        for (size_t i = 0; i < found.size(); ++i)
            if (found[i].is(link)) return static_cast<Py_ssize_t>(i);
        if (static_cast<Py_ssize_t>(found.size()) >= kChainLinks) return -1;
        found.push_back(link);
        return static_cast<Py_ssize_t>(found.size()) - 1;
    };
    py::list nodes;
    for (size_t i = 0; i < found.size(); ++i) {
        py::object x = found[i];
        const Py_ssize_t cause = place(link_of(PyException_GetCause(x.ptr())));
        const Py_ssize_t context = place(link_of(PyException_GetContext(x.ptr())));
        const bool suppress = fx::truthy(py::getattr(x, "__suppress_context__", py::bool_(false)));
        py::object pickled = py::none(), why = py::none();
        try {
            pickled = dumps(x, py::arg("protocol") = 5);
        } catch (py::error_already_set &e) {
            if (!does_not_pickle(e)) throw;
            py::object err = e.value();
            why = fx::cat(class_of(err), ": ", message_text(err));
        }
        nodes.append(py::make_tuple(pickled, why, cause, context, py::bool_(suppress)));
    }
    return py::tuple(nodes);
}
}  // namespace

// ---------------------------------------------------------------- in the worker

py::object sent_entry(py::handle entry) { return pickle_module().attr("dumps")(entry, py::arg("protocol") = 5); }

py::object task_sent(const py::list &sent) { return py::make_tuple(0, py::tuple(sent)); }

// (1, raised, the reports' pickle, the chain (raised) or (), the error's class,
// its text, the worker's traceback, the worker's pid)
py::object task_failed(py::error_already_set &e, const py::list &before, bool raised) {
    py::object error = fx::caught(e);
    // what the sequential path shows before it stops: the reports of the task's
    // candidates before the failing one, and the failing one's own
    py::list reports;
    for (py::handle entry : fx::snapshot(before))
        for (py::handle r : fx::snapshot(fx::item(entry, fx::length(entry) - 1))) reports.append(r);
    if (raised)
        for (py::handle r : fx::snapshot(reports_of_failure(e))) reports.append(r);
    py::object dumps = pickle_module().attr("dumps");
    py::object sent_reports;
    try {
        sent_reports = dumps(py::tuple(reports));
    } catch (py::error_already_set &err) {
        if (!does_not_pickle(err)) throw;
        sent_reports = dumps(py::tuple());  // they were made to travel: this is not met
    }
    py::object chain = raised ? py::object(chain_of(error, dumps)) : py::object(py::tuple());
    py::object cls = class_of(error), text = message_text(error);
    py::object trace = raised ? traceback_text(error) : py::str("");
    py::object pid = py::module_::import("os").attr("getpid")();
    return py::make_tuple(1, py::bool_(raised), sent_reports, chain, cls, text, trace, pid);
}

// ---------------------------------------------------------------- in the caller

py::object load_sent(py::handle self, py::handle blob, py::handle buffers) {
    py::object loads = pickle_module().attr("loads");
    try {
        return buffers.is_none() ? loads(blob) : loads(blob, py::arg("buffers") = buffers);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        py::object err = e.value();
        fx::raise_with(PyExc_RuntimeError,
                       fx::cat(pool_label(self), ": a column that its process pool's worker computed does not load in "
                               "the caller (", class_of(err), ": ", message_text(err), ")."));
    }
}

namespace {
// An exception sent, or a null object where it does not load (why in `why`).
py::object load_exception(py::handle blob, py::object *why) {
    py::object loaded;
    try {
        loaded = pickle_module().attr("loads")(blob);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        if (why) *why = fx::cat(class_of(e.value()), ": ", message_text(e.value()));
        return py::object();
    }
    if (PyExceptionInstance_Check(loaded.ptr())) return loaded;
    if (why) *why = fx::cat("it loads as ", fx::text_repr(py::type::handle_of(loaded).attr("__name__")), ", no exception");
    return py::object();
}

[[noreturn]] void raise_uncrossed(py::handle self, py::handle sent, const char *why_start, py::handle why) {
    fx::raise_with(PyExc_RuntimeError,
                   fx::cat(pool_label(self), ": a column function raised ", fx::item(sent, 4), ": ", fx::item(sent, 5),
                           " in its process pool's worker (pid ", fx::item(sent, 7), "), an error that cannot be sent "
                           "to the caller: ", why_start, why, "). The worker's traceback:\n", fx::item(sent, 6)));
}

// The failure a task sent, raised: the candidate's error as it is, or the
// package's error where it cannot cross.
[[noreturn]] void raise_failure(py::handle self, py::handle sent) {
    if (!fx::truthy(fx::item(sent, 1)))
        fx::raise_with(PyExc_RuntimeError,
                       fx::cat(pool_label(self), ": a column that its process pool's worker computed cannot be sent "
                               "to the caller: it does not pickle (", fx::item(sent, 4), ": ", fx::item(sent, 5), ")."));
    py::tuple nodes = fx::snapshot(fx::item(sent, 3));
    if (nodes.empty()) fx::raise(PyExc_RuntimeError, "a process pool worker sent a failure without its error");
    py::object head = nodes[0];
    if (fx::item(head, 0).is_none()) raise_uncrossed(self, sent, "it does not pickle (", fx::item(head, 1));
    py::object why;
    py::object error = load_exception(fx::item(head, 0), &why);
    if (!error) raise_uncrossed(self, sent, "it does not load again (", why);
    // its chain, each link that loads
    std::vector<py::object> loaded(nodes.size());
    loaded[0] = error;
    for (size_t i = 1; i < nodes.size(); ++i) {
        py::object pickled = fx::item(nodes[i], 0);
        if (!pickled.is_none()) loaded[i] = load_exception(pickled, nullptr);
    }
    auto link = [&](py::handle at) -> PyObject * {
        const Py_ssize_t i = fx::index(at);
        if (i < 0 || i >= static_cast<Py_ssize_t>(loaded.size()) || !loaded[i]) return nullptr;
        return loaded[i].inc_ref().ptr();
    };
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!loaded[i]) continue;
        py::handle node = nodes[i];
        PyException_SetCause(loaded[i].ptr(), link(fx::item(node, 2)));  // steals; sets __suppress_context__
        PyException_SetContext(loaded[i].ptr(), link(fx::item(node, 3)));
        loaded[i].attr("__suppress_context__") = fx::item(node, 4);
    }
    try {
        error.attr("add_note")(fx::cat("Raised in a worker of the process pool (pid ", fx::item(sent, 7),
                                       "); its traceback there:\n", fx::item(sent, 6)));
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;  // notes that are no list: the error goes as it is
    }
    // raised as it stands: no implicit chaining to what the caller handles now
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, error.release().ptr(), nullptr);
    throw py::error_already_set();
}
}  // namespace

void take_task(py::handle self, py::handle sent, py::list &raw, Replay &replay) {
    if (fx::index(fx::item(sent, 0)) == 0) {
        for (py::handle blob : fx::snapshot(fx::item(sent, 1))) raw.append(load_sent(self, blob, py::none()));
        return;
    }
    // what the sequential path shows before it stops: the earlier candidates'
    // reports, then those the failing task sent
    for (py::handle r : fx::snapshot(raw)) replay.candidate(fx::item(r, fx::length(r) - 1));
    py::object reports;
    try {
        reports = pickle_module().attr("loads")(fx::item(sent, 2));
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        reports = py::tuple();  // they were made to load: this is not met
    }
    replay.candidate(reports);
    raise_failure(self, sent);
}

}  // namespace kv
