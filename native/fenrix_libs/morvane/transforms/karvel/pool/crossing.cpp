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
// Whatever the error's own code raises as the worker shows it (its __str__, a
// __notes__ that raises, BaseExceptions too) is met as the traceback module
// meets it: the worker never ends for an error it was sending. The texts it
// sends are bounded (an error may hold hundreds of megabytes): their head and
// tail, and how much was left out between them.
#include "pool.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

namespace {
constexpr Py_ssize_t kChainLinks = 16;  // the exceptions of a chain sent at most
constexpr Py_ssize_t kTextChars = 64 * 1024;  // the longest text of an error sent: its text, the note of its traceback
constexpr Py_ssize_t kNoteHeadChars = 256;    // room in a note for its first line, before the traceback

py::object pickle_module() { return py::module_::import("pickle"); }

// `text` as it is, or, longer than `chars`, its head and its tail with how
// much was left out between them: `chars` characters at most in all.
py::object bounded(py::handle text, Py_ssize_t chars = kTextChars) {
    const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw py::error_already_set();
    if (n <= chars) return py::reinterpret_borrow<py::object>(text);
    const std::string before = "\n[... ", after = " characters left out ...]\n";
    // room for the marker with as many digits as n has (what is left out has no more)
    const Py_ssize_t keep = chars - static_cast<Py_ssize_t>(before.size() + std::to_string(n).size() + after.size());
    const Py_ssize_t head = keep / 2;
    py::object first = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), 0, head));
    if (!first) throw py::error_already_set();
    py::object last = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), n - (keep - head), n));
    if (!last) throw py::error_already_set();
    return fx::cat(first, py::str(before + std::to_string(n - keep) + after), last);
}

// An error's class as a traceback names it: "ValueError", "mymodule.NoArgError".
// The caller's main module is named as the caller knows it: a worker that is
// not forked imports it as __mp_main__.
py::object class_text(py::handle cls) {
    py::object name = py::getattr(cls, "__qualname__", py::none());
    if (!PyUnicode_Check(name.ptr())) name = py::str(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_name);
    py::object module = py::getattr(cls, "__module__", py::none());
    if (PyUnicode_Check(module.ptr()) && !fx::text_is(module, "builtins") && !fx::text_is(module, "__main__") &&
        !fx::text_is(module, "__mp_main__"))
        return fx::cat(module, ".", name);
    return name;
}

// The class of an error, named whatever its class's own attributes raise.
py::object class_of(py::handle error) {
    try {
        return class_text(py::type::handle_of(error));
    } catch (py::error_already_set &) {
        return py::str(Py_TYPE(error.ptr())->tp_name);
    }
}

// str(error) (bounded), or what a traceback shows where that raises anything.
py::object message_text(py::handle error) {
    try {
        return bounded(fx::text(error));
    } catch (py::error_already_set &) {
        return py::str("<exception str() failed>");
    }
}

// The error's traceback as the worker would print it, chain and notes
// included (bounded, so that the note it makes is), or its class and text
// where formatting it raises. The classes of the caller's main module are
// named as the caller names them (a worker not forked runs it as __mp_main__).
py::object traceback_text(py::handle error) {
    py::object text;
    try {
        // as traceback.format_exception formats it, each message of the chain
        // bounded first (the message of a 100 MB error is not copied twice over)
        py::object formatted = py::module_::import("traceback").attr("TracebackException").attr("from_exception")(
            error, py::arg("compact") = true);
        std::vector<py::object> todo{formatted}, seen;
        while (!todo.empty()) {
            py::object x = todo.back();
            todo.pop_back();
            if (x.is_none() || std::any_of(seen.begin(), seen.end(), [&](const py::object &o) { return o.is(x); }))
                continue;
            seen.push_back(x);
            py::object message = py::getattr(x, "_str", py::none());
            if (PyUnicode_Check(message.ptr())) x.attr("_str") = bounded(message);
            for (const char *link : {"__cause__", "__context__"}) todo.push_back(py::getattr(x, link, py::none()));
            py::object group = py::getattr(x, "exceptions", py::none());
            if (PyList_Check(group.ptr()))
                for (py::handle member : fx::snapshot(group)) todo.push_back(py::reinterpret_borrow<py::object>(member));
        }
        text = py::str("").attr("join")(formatted.attr("format")());
    } catch (py::error_already_set &) {
        return fx::cat(class_of(error), ": ", message_text(error), "\n");
    }
    const int named = PyUnicode_Contains(text.ptr(), py::str("__mp_main__.").ptr());
    if (named < 0) throw py::error_already_set();
    if (named)
        text = py::module_::import("re").attr("sub")("(?m)^__mp_main__\\.", "", text);
    return bounded(text, kTextChars - kNoteHeadChars);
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
            // what the error's own pickling raises, BaseExceptions too: it does
            // not pickle; only a MemoryError says nothing of the error
            if (e.matches(PyExc_MemoryError)) throw;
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
    if (raised) drop_caller_frames(error);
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
    py::object failure = py::make_tuple(1, py::bool_(raised), sent_reports, chain, cls, text, trace, pid);
    py::object placed = place_failure(failure);
    return placed.is_none() ? failure : placed;
}

// (2, the chain, the error's class, its text, the worker's traceback, the worker's pid)
py::object task_unloaded(py::handle error) {
    py::object pid = py::module_::import("os").attr("getpid")();
    return py::make_tuple(2, chain_of(error, pickle_module().attr("dumps")), class_of(error), message_text(error),
                          traceback_text(error), pid);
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
    } catch (py::error_already_set &) {
        // notes that are no list, or that the error's own code raises for: it goes as it is
    }
    // raised as it stands: no implicit chaining to what the caller handles now
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, error.release().ptr(), nullptr);
    throw py::error_already_set();
}
}  // namespace

namespace {
// An object of the transform's as a traceback names a class: "numpy.sqrt", "__main__.f".
py::object name_of(py::handle o) {
    py::object name = py::getattr(o, "__qualname__", py::none());
    if (!PyUnicode_Check(name.ptr())) name = py::getattr(o, "__name__", py::none());
    if (!PyUnicode_Check(name.ptr())) return fx::text_repr(o);
    py::object module = py::getattr(o, "__module__", py::none());
    return PyUnicode_Check(module.ptr()) && !fx::text_is(module, "builtins") ? py::object(fx::cat(module, ".", name))
                                                                              : name;
}

// The failure of a worker whose transform did not load, raised: the package's
// error naming the transform and what it holds, from the load's error where
// that crosses, with the worker's traceback as a note.
[[noreturn]] void raise_unloaded(py::handle self, py::handle method, py::handle sent) {
    py::object fun = py::getattr(self, "fun", py::none());
    py::object held = !fun.is_none() ? py::object(fx::cat("function ", name_of(fun)))
                                     : py::object(fx::cat("estimator class ", name_of(py::getattr(self, "tans_class", py::none()))));
    py::object error = py::reinterpret_steal<py::object>(PyObject_CallOneArg(
        PyExc_RuntimeError,
        fx::cat(pool_label(self), ": a worker of its process pool (start method ", fx::text_repr(method), ", pid ",
                fx::item(sent, 5), ") could not load the transform sent to it (", fx::item(sent, 2), ": ",
                fx::item(sent, 3), "). Its ", held,
                ", and every class and function it holds, must be importable by name in a new process: define them "
                "in a module, or in the script run as a file, not in `python -c`, standard input or exec'd code.")
            .ptr()));
    if (!error) throw py::error_already_set();
    py::tuple nodes = fx::snapshot(fx::item(sent, 1));
    if (!nodes.empty() && !fx::item(nodes[0], 0).is_none()) {
        py::object cause = load_exception(fx::item(nodes[0], 0), nullptr);
        if (cause) PyException_SetCause(error.ptr(), cause.release().ptr());  // steals
    }
    error.attr("add_note")(fx::cat("Raised in a worker of the process pool (pid ", fx::item(sent, 5),
                                   ") as it loaded the transform; its traceback there:\n", fx::item(sent, 4)));
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, error.release().ptr(), nullptr);
    throw py::error_already_set();
}
}  // namespace

bool task_failure(py::handle sent) { return fx::index(fx::item(sent, 0)) != 0; }

void take_task(py::handle self, py::handle method, py::handle sent_obj, py::list &raw, Replay &replay,
               py::handle share, std::uint64_t results_at) {
    py::object sent = py::reinterpret_borrow<py::object>(sent_obj);
    if (fx::index(fx::item(sent, 0)) == 3) sent = placed_failure(self, sent, share, results_at);
    const Py_ssize_t kind = fx::index(fx::item(sent, 0));
    if (kind == 0) {
        for (py::handle blob : fx::snapshot(fx::item(sent, 1))) raw.append(load_sent(self, blob, py::none()));
        return;
    }
    if (kind == 2) {
        for (py::handle r : fx::snapshot(raw)) replay.candidate(fx::item(r, fx::length(r) - 1));
        raise_unloaded(self, method, sent);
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
