// fenrix_libs.morvane.transforms.karvel -- the process pool's reports of the work
//
// Each task runs under the caller's numpy error state and warning filters,
// under frames that stand for the caller's, and what its work reports is
// recorded in the worker and made again in the caller, candidate by candidate,
// after the call: warnings through the caller's own filters and registries (a
// warning they make an error is raised in the work, where a column function may
// catch it, and one they ignore is dropped), and numpy's reports to a callback
// or log object (np.seterrcall) through the caller's object, where its effects
// are seen; a 'raise' category raises in the worker, and the pool hands that
// error on. So the caller sees what the sequential path shows, with and without
// a pool. Both ends of that road are here: the recording in the worker and the
// replay in the caller.
#include "pool.hpp"

#include <algorithm>
#include <cstdio>

namespace kv {

namespace {
PyObject *worker_modes = nullptr;  // the numpy error state each task runs under (a dict), or none
bool worker_records = false;       // whether numpy's reports go to a recorder (see worker_error_state)
PyObject *worker_filters = nullptr;  // the caller's warning filters, its default action last (a list), or none
// the frames that stand for the caller's (see stand_ins): the outermost's
// function, called with the task, or none; and a list of each one's (file
// name as its code holds it, line, module name, code), innermost first
PyObject *worker_stand_in = nullptr;
PyObject *worker_stand_in_places = nullptr;
// what the worker's own frames are to a warning (see outer_places), found at
// its first task after the state was kept
PyObject *worker_outer = nullptr;
PyObject *worker_errstate = nullptr;  // the state last kept, as the caller sent it

// ---------------------------------------------------------------- the caller's warning filters
//
// A task's warnings meet the caller's filters in the worker, with their actions
// as the caller gave them: one they make an error is raised where it is issued,
// in the column function that may catch it (as on the sequential path; raised
// after the fact in the caller, it could not), one they ignore is dropped
// there, and one they show is recorded as often as they would show it in one
// candidate's work (each task starts with fresh registries), and made again in
// the caller, whose filters and registries show it as they would have. So a
// function that warns on every cell sends its warning once per place, not once
// per cell, unless the caller's filters say "always".
//
// On the sequential path the column function runs under the caller's frames
// (the native transform has none): a warning blamed on a frame past the
// function's own (the native code's, numpy's among them, or one issued with a
// larger stacklevel) stands at the caller's frame at that depth, or past the
// outermost. So the worker runs each task under frames that stand for the
// caller's: each runs its caller frame's file name, line and code names, under
// globals named as its module, and calls the next. The host itself then places
// a warning of any stacklevel at the frame that stands for the caller's at that
// depth, where the caller's filters judge it with that frame's module and line;
// one that goes past the last of them lands on the worker's own frames and
// stands past the caller's outermost.
//
// The caller's registries remember what was shown across candidates and calls,
// and every change of the filters (each catch_warnings entered or left, a
// simplefilter) clears them. So each warning recorded says whether the filters
// changed in its work since the one before, which the caller repeats before
// making it again; and whether a filter the work put in (a function's own
// simplefilter, a library's catch_warnings) took it, as that filter alone
// decides it: the caller shows it, where its own filters would judge it again.

// Whether a filter's module (a text compared whole, or a pattern) takes the main module.
bool takes_main(py::handle module) {
    if (PyUnicode_Check(module.ptr())) return fx::text_is(module, "__main__");
    py::handle pattern = fx::once([] { return py::module_::import("re").attr("Pattern"); });
    return fx::isinstance(module, pattern) && !module.attr("match")("__main__").is_none();
}

// The caller's warning filters as a worker applies them, its default action
// last; each pickled where the worker is not forked (`pickled`), so that one
// whose category does not load there is left out, not the worker's start.
py::tuple warning_filters(bool pickled) {
    py::object warnings = py::module_::import("warnings");
    py::object dumps = py::module_::import("pickle").attr("dumps");
    // a worker started other than by fork runs the main module's functions under this name
    py::handle worker_main = fx::once([] { return py::module_::import("re").attr("compile")("__mp_main__\\Z"); });
    py::list out;
    auto send = [&](py::object filter) {
        if (!pickled) {
            out.append(filter);
            return;
        }
        try {
            out.append(dumps(filter));
        } catch (py::error_already_set &e) {
            if (!does_not_pickle(e)) throw;  // its category cannot be loaded in such a worker either
        }
    };
    for (py::handle f : fx::snapshot(warnings.attr("filters"))) {
        if (!PyTuple_Check(f.ptr()) || PyTuple_GET_SIZE(f.ptr()) != 5) {
            send(py::reinterpret_borrow<py::object>(f));  // what the caller's warnings fail on
            continue;
        }
        py::object action = fx::item(f, 0), message = fx::item(f, 1), category = fx::item(f, 2),
                   module = fx::item(f, 3), lineno = fx::item(f, 4);
        if (takes_main(module)) send(py::make_tuple(action, message, category, worker_main, lineno));
        send(py::reinterpret_borrow<py::object>(f));
    }
    send(py::make_tuple(warnings.attr("defaultaction"), py::none(), py::reinterpret_borrow<py::object>(PyExc_Warning),
                        py::none(), 0));
    return py::tuple(out);
}

// A text as a plain str: a str subclass's text copied, none of its code run.
py::object plain_text(py::handle s) {
    if (!PyUnicode_Check(s.ptr()) || PyUnicode_CheckExact(s.ptr())) return py::reinterpret_borrow<py::object>(s);
    PyObject *copy = PyUnicode_FromObject(s.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// The frames that run now, innermost first (in the caller, the pool's native
// code runs under the innermost), each as (module, filename, line, name,
// qualname, globals), module as the host's warn() reads it off the frame's
// globals: their __name__, a text or None; "<string>" otherwise.
py::list frames_here() {
    // interned: read off every frame of a call
    py::handle names = fx::once([] { return py::make_tuple("__name__", "co_filename", "co_name", "co_qualname"); });
    // safe: items of our own tuple, which does not change
    PyObject *name_key = PyTuple_GET_ITEM(names.ptr(), 0), *filename = PyTuple_GET_ITEM(names.ptr(), 1),
             *co_name = PyTuple_GET_ITEM(names.ptr(), 2), *co_qualname = PyTuple_GET_ITEM(names.ptr(), 3);
    py::list out;
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(PyEval_GetFrame()));
    while (frame) {
        auto *f = reinterpret_cast<PyFrameObject *>(frame.ptr());
        py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetCode(f)));
        py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(f));
        // as the host's warn() reads it: no host code runs for a dict and a str key
        py::object name = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(globals.ptr(), name_key));
        if (!name && PyErr_Occurred()) throw py::error_already_set();
        if (!name || !(name.is_none() || PyUnicode_Check(name.ptr()))) name = py::str("<string>");
        out.append(py::make_tuple(name, code.attr(filename), PyFrame_GetLineNumber(f), code.attr(co_name),
                                  code.attr(co_qualname), globals));
        frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetBack(f)));
    }
    return out;
}
}  // namespace

// The error state the workers run each task under, as (modes, recorded,
// warning filters, each pickled where `pickled`, the caller's frames): the
// caller's modes, except that what numpy would hand to the caller's callback or
// log object ('call', 'log') or print ('print', made 'log') goes to a recorder
// in the worker (recorded true), to be handed over in the caller. With no
// callback or log object set, a 'call' or 'log' category fails in numpy in the
// worker as it does here, and every mode is left as it is ('print' then prints
// in the worker, to the same stderr). Called from the pool's native code, under
// the caller's frames, which go as (module, filename, line, name, qualname),
// innermost first.
py::tuple worker_error_state(const py::dict &modes, py::handle errcall, bool pickled) {
    py::tuple filters = warning_filters(pickled);
    py::list frames;
    for (py::handle f : frames_here())
        frames.append(py::make_tuple(plain_text(fx::item(f, 0)), plain_text(fx::item(f, 1)), fx::item(f, 2),
                                     plain_text(fx::item(f, 3)), plain_text(fx::item(f, 4))));
    bool handed = false, printed = false;
    for (const auto &category : kErrCategories) {
        py::object mode = modes[category.first];
        if (fx::text_is(mode, "call") || fx::text_is(mode, "log")) handed = true;
        if (fx::text_is(mode, "print")) printed = true;
    }
    if (!(handed || printed) || (handed && errcall.is_none()))
        return py::make_tuple(modes, false, filters, py::tuple(frames));
    py::dict worker;
    for (const auto &category : kErrCategories) {
        py::object mode = modes[category.first];
        worker[category.first] = fx::text_is(mode, "print") ? py::str("log") : mode;
    }
    return py::make_tuple(worker, true, filters, py::tuple(frames));
}

// ---------------------------------------------------------------- in the worker

namespace {
// numpy's reports of one task, appended to the task's list as numpy makes them:
// ("call", errtype, status) when it calls the recorder, ("write", text) when it
// calls the recorder's write. A partial takes attributes, so one object serves
// as both callback and log object.
py::object report_recorder(py::handle log) {
    py::handle partial = fx::once([] { return py::module_::import("functools").attr("partial"); });
    py::handle on_call = fx::once([] {
        return py::cpp_function([](py::object log, py::object errtype, py::object status) {
            log.attr("append")(py::make_tuple("call", errtype, status));
        });
    });
    py::handle on_write = fx::once([] {
        return py::cpp_function([](py::object log, py::object text) { log.attr("append")(py::make_tuple("write", text)); });
    });
    py::object recorder = partial(on_call, log);
    recorder.attr("write") = partial(on_write, log);
    return recorder;
}

// ---------------------------------------------------------------- frames that stand for the caller's

// The type of the file and module names of the frames that stand for the
// caller's, each its own object: a warning placed at one of them is told by its
// file name (the object its code holds, and its line), and the routes
// (outer_places) pass their modules by. They compare, hash and match as the
// caller's names do.
py::handle caller_text() {
    return fx::once([] {
        py::object builtins = py::module_::import("builtins");
        py::dict body;
        body["__slots__"] = py::tuple();
        body["__module__"] = fx::module_attr("__name__");
        return builtins.attr("type")("_CallerText", py::make_tuple(builtins.attr("str")), body);
    });
}

// A frame's code: the next frame's function (the global _next) called with the
// task, all on one line, so that the frame stands at the line its code starts.
py::handle stand_in_code() {
    return fx::once([] {
        py::object compiled = py::module_::import("builtins").attr("compile")(
            "def _(run, a, b): return _next(run, a, b)\n", "<caller's frame>", "exec");
        py::handle code_type = py::module_::import("types").attr("CodeType");
        for (py::handle c : fx::snapshot(compiled.attr("co_consts")))
            if (fx::isinstance(c, code_type)) return py::reinterpret_borrow<py::object>(c);
        throw std::logic_error("a function's code is among its module's constants");
    });
}

// The frames that stand for the caller's `frames` (innermost first, as
// worker_error_state sent them): the outermost's function, which calls the next
// one's with the task, and so on to the innermost, which runs it; none where
// there is no frame. Each runs its caller frame's file name, line and code
// names, under globals whose __name__ is its module; the file and module names
// are caller_text()s. Each one's (file name as its code holds it, line, module,
// code) is appended to `places`, innermost first.
py::object stand_ins(py::handle frames, py::list &places) {
    py::handle text = caller_text(), code = stand_in_code();
    // code.replace's keywords, and the globals' names
    py::handle words = fx::once([] {
        return py::make_tuple(py::make_tuple("co_filename", "co_firstlineno", "co_name", "co_qualname"),
                              py::str("replace"), py::str("__name__"), py::str("__builtins__"), py::str("_next"));
    });
    // safe: items of our own tuple, which does not change
    PyObject *keywords = PyTuple_GET_ITEM(words.ptr(), 0), *replace = PyTuple_GET_ITEM(words.ptr(), 1),
             *name_key = PyTuple_GET_ITEM(words.ptr(), 2), *builtins_key = PyTuple_GET_ITEM(words.ptr(), 3),
             *next_key = PyTuple_GET_ITEM(words.ptr(), 4);
    py::object next = py::module_::import("operator").attr("call"), outermost = py::none();
    py::object builtins = py::module_::import("builtins");
    py::object zero = py::int_(0);
    for (py::handle f : fx::snapshot(frames)) {
        py::object module = fx::item(f, 0), file = text(fx::item(f, 1)), line = fx::item(f, 2);
        if (!module.is_none()) module = text(module);
        // a frame without a line (-1) stands at 0, the least a code object takes
        if (fx::compare(line, zero, Py_LT)) line = zero;
        py::object name = fx::item(f, 3), qualname = fx::item(f, 4);
        PyObject *args[] = {code.ptr(), file.ptr(), line.ptr(), name.ptr(), qualname.ptr()};
        py::object placed = py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(replace, args, 1, keywords));
        if (!placed) throw py::error_already_set();
        py::dict globals;
        // what the host's imports read off the frame that runs them (native code's too)
        if (PyDict_SetItem(globals.ptr(), name_key, module.ptr()) < 0 ||
            PyDict_SetItem(globals.ptr(), builtins_key, builtins.ptr()) < 0 ||
            PyDict_SetItem(globals.ptr(), next_key, next.ptr()) < 0)
            throw py::error_already_set();
        next = outermost = py::reinterpret_steal<py::object>(PyFunction_New(placed.ptr(), globals.ptr()));
        if (!next) throw py::error_already_set();
        // the name a warning placed there gets: the code's own (a Python that made it a plain str keeps its text)
        places.append(py::make_tuple(placed.attr("co_filename"), line, module, placed));
    }
    return outermost;
}

// What the host gives a warning that goes past the outermost frame: (its file
// name, line, module), as this Python places it; found once.
py::handle past_outermost() {
    return fx::once([] {
        py::object warnings = py::module_::import("warnings");
        py::list asked;
        py::object noter = py::module_::import("types").attr("SimpleNamespace")(
            py::arg("match") = py::cpp_function([asked](py::object module) mutable {
                asked.append(module);
                return true;
            }));
        py::tuple place;
        fx::with_scope_as(warnings.attr("catch_warnings")(py::arg("record") = true), [&](const py::object &log) {
            warnings.attr("filters") =
                fx::list_of({py::make_tuple("always", py::none(), py::handle(PyExc_Warning), noter, 0)});
            warnings.attr("warn")("", py::handle(PyExc_UserWarning), py::int_(PY_SSIZE_T_MAX));
            py::object shown = fx::item(log, 0);
            place = py::make_tuple(shown.attr("filename"), shown.attr("lineno"), fx::item(asked, 0));
        });
        return place;
    });
}

// Whether `filter` (a 5-tuple) takes a warning issued under `module` at `line`,
// as the host's filters match: a module of None takes any, a str is compared
// whole, anything else is asked match(); a lineno of 0 takes any line.
bool takes_place(py::handle filter, py::handle module, py::handle line) {
    py::object pattern = fx::item(filter, 3), lineno = fx::item(filter, 4);
    bool taken;
    if (pattern.is_none()) taken = true;
    else if (PyUnicode_CheckExact(pattern.ptr())) taken = fx::compare(pattern, module, Py_EQ);
    else taken = fx::truthy(pattern.attr("match")(module));
    return taken && (fx::compare(lineno, py::int_(0), Py_EQ) || fx::compare(lineno, line, Py_EQ));
}

// A route's module: matches the module name `self` (a text, or None) itself,
// never a caller_text of it.
PyObject *route_module(PyObject *self, PyObject *module) {
    if (self == Py_None || module == Py_None) return PyBool_FromLong(self == module);
    if (!PyUnicode_CheckExact(module)) Py_RETURN_FALSE;
    const int order = PyUnicode_Compare(self, module);
    if (order == -1 && PyErr_Occurred()) return nullptr;
    return PyBool_FromLong(order == 0);
}
PyMethodDef route_module_def = {"match", route_module, METH_O, nullptr};

// What the worker's own frames are to a warning, as (places, past, routes),
// found at a task: the frames outside those that stand for the caller's, and
// the host's place past the outermost frame (`past`: its file name, line and
// module). A warning placed at one of them stands past the caller's outermost
// frame: `places` maps each one's (file name, line) to the module it is issued
// under there, and the recorder judges what the caller's filters show there as
// they judge it past the caller's outermost frame (the host judges the place
// past the outermost frame as the caller's). Where the caller's filters, told
// apart by module or line, would drop or raise one at such a frame that they
// judge otherwise past the outermost (or the other way round), `routes` judge it
// there first: the caller's filters that take the place past the outermost
// frame, for that frame's module and line alone.
py::tuple outer_places() {
    py::handle past = past_outermost();
    py::object past_file = fx::item(past, 0), past_line = fx::item(past, 1), past_module = fx::item(past, 2);
    py::dict places;
    places[py::make_tuple(past_file, past_line)] = past_module;
    py::list routes;
    py::tuple filters = fx::snapshot(py::handle(worker_filters));
    // which of the caller's filters take a warning past its outermost frame,
    // which tell one place from another (by module or line), and which drop or
    // raise; filters the host cannot match (not 5-tuples, a module whose
    // match() fails) fail as they would, and route nothing
    std::vector<bool> past_taken, telling, stopping;
    bool routed = true;
    try {
        for (py::handle f : filters) {
            if (!PyTuple_Check(f.ptr()) || PyTuple_GET_SIZE(f.ptr()) != 5) {
                routed = false;
                break;
            }
            py::object action = fx::item(f, 0);
            past_taken.push_back(takes_place(f, past_module, past_line));
            telling.push_back(!fx::item(f, 3).is_none() || !fx::compare(fx::item(f, 4), py::int_(0), Py_EQ));
            stopping.push_back(fx::text_is(action, "error") || fx::text_is(action, "ignore"));
        }
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        routed = false;
    }
    routed = routed && std::find(telling.begin(), telling.end(), true) != telling.end();
    for (py::handle frame : frames_here()) {
        py::object module = fx::item(frame, 0), line = fx::item(frame, 2);
        places[py::make_tuple(fx::item(frame, 1), line)] = module;
        // a frame without a line would take its module's every line
        if (!routed || !fx::compare(line, py::int_(0), Py_GT)) continue;
        // a route where the first filter to take a warning here may drop or
        // raise it while another takes it past the outermost frame: one that
        // takes it here alone, or one after a filter that takes it there alone
        bool needed = false, there_alone = false;
        try {
            for (size_t i = 0; i < filters.size() && !needed; ++i) {
                const bool here = telling[i] ? takes_place(filters[i], module, line) : past_taken[i];
                if (here && stopping[i] && (!past_taken[i] || there_alone)) needed = true;
                if (past_taken[i] && !here) there_alone = true;
            }
        } catch (py::error_already_set &e) {
            if (!fx::is_exception_family(e)) throw;
            continue;
        }
        if (!needed) continue;
        py::object match = py::reinterpret_steal<py::object>(PyCFunction_New(&route_module_def, module.ptr()));
        if (!match) throw py::error_already_set();
        py::object route = py::module_::import("types").attr("SimpleNamespace")(py::arg("match") = match);
        for (size_t i = 0; i < filters.size(); ++i)
            if (past_taken[i])
                routes.append(py::make_tuple(fx::item(filters[i], 0), fx::item(filters[i], 1), fx::item(filters[i], 2),
                                             route, line));
    }
    return py::make_tuple(places, past, routes);
}

// ---------------------------------------------------------------- what the work shows

// The category of the looks at the filters' count (filters_changed), and the
// filter that stands first among a task's filters and lets them through.
py::handle count_look() {
    return fx::once([] {
        py::dict body;
        body["__module__"] = fx::module_attr("__name__");
        return py::module_::import("builtins").attr("type")("_FiltersLook", py::make_tuple(py::handle(PyExc_Warning)),
                                                            body);
    });
}
py::handle task_head() {
    return fx::once([] { return py::make_tuple("ignore", py::none(), count_look(), py::none(), 0); });
}
// the filters a look meets: the head alone
py::handle head_alone() {
    return fx::once([] { return fx::list_of({task_head()}); });
}

// Whether the warning filters changed since the last look: the host counts
// their changes and stamps its count on a registry a warning goes through
// (`registry`, ours). The look is a warning of its own category that meets the
// head alone, whatever filters the work put in: dropped there. Plain C calls:
// a warning recorded on every cell looks on every cell.
bool filters_changed(py::handle warnings, py::handle registry) {
    py::handle look = count_look(), alone = head_alone();
    py::handle warn_explicit = fx::once([] { return py::module_::import("warnings").attr("warn_explicit"); });
    // the attribute and key read, and the look's text, file, line and module
    py::handle words = fx::once([] { return py::make_tuple(py::str("filters"), py::str("version"), py::str(""), 0); });
    // safe: items of our own tuple, which does not change
    PyObject *filters = PyTuple_GET_ITEM(words.ptr(), 0), *version = PyTuple_GET_ITEM(words.ptr(), 1),
             *empty = PyTuple_GET_ITEM(words.ptr(), 2), *zero = PyTuple_GET_ITEM(words.ptr(), 3);
    // a dict of ours with a str key: no host code runs
    py::object before = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(registry.ptr(), version));
    if (!before && PyErr_Occurred()) throw py::error_already_set();
    PyObject *kept = PyObject_GetAttr(warnings.ptr(), filters);
    if (!kept) throw py::error_already_set();
    bool looked = PyObject_SetAttr(warnings.ptr(), filters, alone.ptr()) == 0;
    if (looked) {
        PyObject *args[] = {nullptr, empty, look.ptr(), empty, zero, empty, registry.ptr()};
        PyObject *r = PyObject_Vectorcall(warn_explicit.ptr(), args + 1, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        looked = r != nullptr;
        Py_XDECREF(r);
        // filters that make it an error, where the head alone did not stand
        if (!looked && PyErr_ExceptionMatches(look.ptr())) {
            PyErr_Clear();
            looked = true;
        }
    }
    // the work's filters back, whatever the look raised (its error goes on)
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    if (!looked) PyErr_Fetch(&type, &value, &trace);
    const bool back = PyObject_SetAttr(warnings.ptr(), filters, kept) == 0;
    Py_DECREF(kept);
    if (!looked) {
        if (!back) PyErr_Clear();
        PyErr_Restore(type, value, trace);
        throw py::error_already_set();
    }
    if (!back) throw py::error_already_set();
    PyObject *after = PyDict_GetItemWithError(registry.ptr(), version);  // borrowed
    if (!after && PyErr_Occurred()) throw py::error_already_set();
    if (!before || !after) return true;
    const int same = PyObject_RichCompareBool(before.ptr(), after, Py_EQ);
    if (same < 0) throw py::error_already_set();
    return !same;
}

// Whether `pattern` (a filter's message or module) takes `text` as the host's
// filters match: None takes any, a str is compared whole, anything else is
// asked match().
bool pattern_takes(py::handle pattern, py::handle text) {
    if (pattern.is_none()) return true;
    if (PyUnicode_CheckExact(pattern.ptr())) return fx::compare(pattern, text, Py_EQ);
    return fx::truthy(pattern.attr("match")(text));
}

// The first of `filters` that takes a warning of `text` and `category` issued
// under `module` (None where it is not known: any filter's module takes it) at
// `lineno`, as the host matches filters, or `stop` where it stands before any
// that does, or None. One the host could not match (not a 5-tuple, a pattern
// whose match() fails) is answered: the host fails there.
py::object first_taking(py::handle filters, py::handle stop, py::handle text, py::handle category,
                        py::handle module, py::handle lineno) {
    py::object zero = py::int_(0);
    for (py::handle f : fx::snapshot(filters)) {
        if (f.is(stop)) return py::reinterpret_borrow<py::object>(stop);
        if (!PyTuple_Check(f.ptr()) || PyTuple_GET_SIZE(f.ptr()) != 5) return py::reinterpret_borrow<py::object>(f);
        try {
            if (!pattern_takes(fx::item(f, 1), text)) continue;
            const int sub = PyObject_IsSubclass(category.ptr(), fx::item(f, 2).ptr());
            if (sub < 0) throw py::error_already_set();
            if (!sub) continue;
            if (!module.is_none() && !pattern_takes(fx::item(f, 3), module)) continue;
            py::object ln = fx::item(f, 4);
            if (!fx::compare(ln, zero, Py_EQ) && !fx::compare(ln, lineno, Py_EQ)) continue;
        } catch (py::error_already_set &e) {
            if (!fx::is_exception_family(e)) throw;
        }
        return py::reinterpret_borrow<py::object>(f);
    }
    return py::none();
}

// The module name each warning was issued under, as the filters were asked it.
// A note-taker stands among a task's filters, right behind the head (it takes
// no warning): the host asks each filter's module whether it takes the
// warning's module, so a warning shown while the head still stands first was
// issued under the last name it was asked; a warning shown under a filter that
// the work put before the head goes without its module. The note-taker's match
// is a plain C function: under a filter that says "always" it runs for every
// warning.
struct ModuleNotes {
    py::list last;      // [the name last asked, or None]
    py::object filter;  // the note-taker, as it stands in the filters
};

// The note-taker's match(): `last` is the notes' list.
PyObject *note_module(PyObject *last, PyObject *module) {
    Py_INCREF(module);
    if (PyList_SetItem(last, 0, module) < 0) return nullptr;  // steals the reference
    Py_RETURN_FALSE;
}
PyMethodDef note_module_def = {"match", note_module, METH_O, nullptr};

// Where a warning stands, as ("warned", the warning, its module or None, its
// place, taken by the work's own filter, the filters changed since the one
// before, its file name, its line) appended to the log: the place is the
// caller's frame's depth where it stands at a frame that stands for one, their
// count where it stands past the outermost (its file name and line then the
// host's for that place), or None at a frame of the work's own. `self` is
// (log, the notes' list, the warnings module, the registry of the looks).
py::object record(py::handle self, py::handle shown) {
    // safe: `self` is the tuple warning_recorder made, held by the recorder; a tuple does not change
    py::handle log = PyTuple_GET_ITEM(self.ptr(), 0), last = PyTuple_GET_ITEM(self.ptr(), 1),
               warnings = PyTuple_GET_ITEM(self.ptr(), 2), registry = PyTuple_GET_ITEM(self.ptr(), 3);
    if (!PyList_Check(last.ptr()) || PyList_GET_SIZE(last.ptr()) != 1) {
        PyErr_SetString(PyExc_SystemError, "the warnings' module notes are not a list of one");
        throw py::error_already_set();
    }
    // the name noted last, held before anything calls into the host
    // safe: checked a list of one, its item held at once
    py::object noted = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(last.ptr(), 0));
    py::object category = shown.attr("category");
    if (category.is(count_look())) return py::none();  // a look at the filters' count met the work's filters
    py::object filters = warnings.attr("filters");
    const bool first = PyList_Check(filters.ptr()) && PyList_GET_SIZE(filters.ptr()) > 0 &&
                       // safe: checked a non-empty list, only compared by identity, no host code runs meanwhile
                       PyList_GET_ITEM(filters.ptr(), 0) == task_head().ptr();
    py::object filename = shown.attr("filename"), lineno = shown.attr("lineno"), line_there = lineno;
    py::object place = py::none(), module_there = first ? noted : py::object(py::none());
    bool past = false;
    const Py_ssize_t n = worker_stand_in_places ? PyList_GET_SIZE(worker_stand_in_places) : 0;
    // the innermost frame standing for the caller's whose code holds that very name, at that line
    for (Py_ssize_t i = 0; i < n && place.is_none(); ++i) {
        // safe: the worker's own list of tuples, which no host code changes
        PyObject *at = PyList_GET_ITEM(worker_stand_in_places, i);
        if (PyTuple_GET_ITEM(at, 0) != filename.ptr()) continue;
        const int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(at, 1), lineno.ptr(), Py_EQ);  // two ints
        if (same < 0) throw py::error_already_set();
        if (!same) continue;
        place = py::int_(i);
        module_there = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(at, 2));
        filename = plain_text(filename);
    }
    // held: the filters' match() below may run host code
    py::object outer = py::reinterpret_borrow<py::object>(worker_outer);
    if (place.is_none() && outer) {
        py::handle places = PyTuple_GET_ITEM(outer.ptr(), 0);  // safe: the worker's own tuple
        PyObject *found = PyDict_GetItemWithError(places.ptr(), py::make_tuple(filename, lineno).ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            module_there = py::reinterpret_borrow<py::object>(found);
            py::handle at = PyTuple_GET_ITEM(outer.ptr(), 1);  // safe: the worker's own tuple
            filename = fx::item(at, 0);
            lineno = fx::item(at, 1);
            place = py::int_(n);
            past = true;
        }
    }
    py::object text = first && !past ? py::object(py::none()) : py::object(fx::text(shown.attr("message")));
    // a filter the work put before the head took it, or none holds the head any more
    const bool own =
        !first && (!PyList_Check(filters.ptr()) ||
                   !first_taking(filters, task_head(), text, category, module_there, line_there).is(task_head()));
    if (past && !own) {
        // it stands past the caller's outermost frame: as the caller's filters judge it there
        py::handle at = PyTuple_GET_ITEM(outer.ptr(), 1);  // safe: the worker's own tuple
        py::object filter = first_taking(py::handle(worker_filters), py::none(), text, category, fx::item(at, 2),
                                         fx::item(at, 1));
        py::object action = filter.is_none() ? py::object(py::none()) : fx::item(filter, 0);
        if (fx::text_is(action, "ignore")) return py::none();
        if (fx::text_is(action, "error")) {
            py::object message = shown.attr("message");
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(message.ptr())), message.ptr());
            throw py::error_already_set();
        }
    }
    py::object module = first || !own ? noted : py::object(py::none());  // the note-taker was asked for it
    const bool changed = filters_changed(warnings, registry);
    log.attr("append")(py::make_tuple("warned", shown, module, place, py::bool_(own), py::bool_(changed), filename,
                                      lineno));
    if (PyList_SetItem(last.ptr(), 0, Py_NewRef(Py_None)) < 0) throw py::error_already_set();  // steals the reference
    return py::none();
}

// What catch_warnings(record=True) does with a shown warning: record() it. A
// plain C function: under a filter that says "always" it runs for every warning.
PyObject *record_shown(PyObject *self, PyObject *shown) {
    try {
        return record(self, shown).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}
PyMethodDef record_shown_def = {"record_shown", record_shown, METH_O, nullptr};

ModuleNotes module_notes() {
    py::handle namespace_ = fx::once([] { return py::module_::import("types").attr("SimpleNamespace"); });
    ModuleNotes notes;
    notes.last.append(py::none());
    py::object match = py::reinterpret_steal<py::object>(PyCFunction_New(&note_module_def, notes.last.ptr()));
    if (!match) throw py::error_already_set();
    py::object taker = namespace_(py::arg("match") = match);
    notes.filter = py::make_tuple("always", py::none(), py::reinterpret_borrow<py::object>(PyExc_Warning), taker, 0);
    return notes;
}

// The recorder of shown warnings, for catch_warnings' _showwarnmsg_impl.
py::object warning_recorder(py::handle log, const ModuleNotes &notes, py::handle warnings, py::handle registry) {
    py::tuple self = py::make_tuple(log, notes.last, warnings, registry);
    py::object recorder = py::reinterpret_steal<py::object>(PyCFunction_New(&record_shown_def, self.ptr()));
    if (!recorder) throw py::error_already_set();
    return recorder;
}

// One task's reports, as they travel to the caller: numpy's as recorded, a
// change of the filters after the last warning as ("changed",), a warning as
// ("warn", message, category, filename, lineno, place, module, own, changed):
// place and own as record() found them, module the name it was issued under (a
// worker's main module's as "__main__", the caller's name of it), or None. A
// message or category that does not travel (pickle, and load again) travels as
// its text, a UserWarning.
py::tuple travelling_reports(py::handle log) {
    py::tuple items = fx::snapshot(log);
    if (items.empty()) return items;
    py::object pickle = py::module_::import("pickle");
    py::object dumps = pickle.attr("dumps"), loads = pickle.attr("loads");
    // pickled here and loaded in the caller: a warning whose class is not built
    // again from its args would fail the load of the whole task there
    auto travels = [&](py::handle o) {
        try {
            loads(dumps(o));
            return true;
        } catch (py::error_already_set &e) {
            if (!does_not_pickle(e)) throw;
            return false;
        }
    };
    py::list out;
    for (py::handle item : items) {
        if (!fx::text_is(fx::item(item, 0), "warned")) {
            out.append(item);  // numpy's, or the filters' change
            continue;
        }
        py::object shown = fx::item(item, 1), module = fx::item(item, 2);
        py::object message = shown.attr("message"), category = shown.attr("category");
        if (!travels(py::make_tuple(message, category))) {
            message = fx::text(message);
            if (!travels(category)) category = py::reinterpret_borrow<py::object>(PyExc_UserWarning);
        }
        if (fx::text_is(module, "__mp_main__")) module = py::str("__main__");
        else if (!module.is_none() && !PyUnicode_CheckExact(module.ptr())) module = py::none();
        out.append(py::make_tuple("warn", message, category, plain_text(fx::item(item, 6)), fx::item(item, 7),
                                  fx::item(item, 3), module, fx::item(item, 4), fx::item(item, 5)));
    }
    return py::tuple(out);
}

// A failing task's reports ride on its error, under this attribute, to be taken
// off in the caller (an error that takes no attributes goes without them).
constexpr const char *kReportsAttribute = "_fenrix_pool_reports";

// The failing candidate's own reports (`log`) put on its error.
void attach_reports(py::error_already_set &e, py::handle log) {
    py::tuple reports = travelling_reports(log);
    if (reports.empty()) return;
    if (PyObject_SetAttrString(e.value().ptr(), kReportsAttribute, reports.ptr()) < 0) PyErr_Clear();
}
}  // namespace

// The error state is kept whole: every part is loaded before any is set. The
// state kept last, kept again (a worker's load keeps it before its initializer
// does), is left as it is.
void keep_error_state(py::handle errstate) {
    if (worker_errstate && errstate.ptr() == worker_errstate) return;
    PyObject *modes_kept = nullptr, *filters_kept = nullptr, *stand_in_kept = nullptr, *places_kept = nullptr;
    bool records = false;
    if (!errstate.is_none()) {
        py::dict modes;
        py::object sent = fx::item(errstate, 0);
        for (const auto &category : kErrCategories) modes[category.first] = fx::item(sent, py::str(category.first));
        records = fx::truthy(fx::item(errstate, 1));
        py::object loads = py::module_::import("pickle").attr("loads");
        py::list filters;
        for (py::handle f : fx::snapshot(fx::item(errstate, 2))) {
            if (!PyBytes_Check(f.ptr())) {
                filters.append(f);
                continue;
            }
            try {
                filters.append(loads(f));
            } catch (py::error_already_set &e) {
                // a category this worker cannot load: no warning of its class is issued here
                if (!fx::is_exception_family(e)) throw;
            }
        }
        py::list places;
        py::object stand_in = stand_ins(fx::item(errstate, 3), places);
        modes_kept = modes.release().ptr();
        filters_kept = filters.release().ptr();
        if (!stand_in.is_none()) {
            stand_in_kept = stand_in.release().ptr();
            places_kept = places.release().ptr();
        }
    }
    PyObject *errstate_kept = errstate.inc_ref().ptr();
    std::swap(worker_errstate, errstate_kept);
    std::swap(worker_modes, modes_kept);
    std::swap(worker_filters, filters_kept);
    std::swap(worker_stand_in, stand_in_kept);
    std::swap(worker_stand_in_places, places_kept);
    worker_records = records;
    // found again at the next task: its routes follow the filters
    PyObject *outer_kept = std::exchange(worker_outer, nullptr);
    Py_XDECREF(modes_kept);
    Py_XDECREF(filters_kept);
    Py_XDECREF(stand_in_kept);
    Py_XDECREF(places_kept);
    Py_XDECREF(outer_kept);
    Py_XDECREF(errstate_kept);
}

py::object run_under_caller(py::handle task, py::handle a, py::handle b) {
    if (!worker_stand_in) return task(a, b);
    return py::handle(worker_stand_in)(task, a, b);
}

void drop_caller_frames(py::handle error) {
    py::object trace = py::reinterpret_steal<py::object>(PyException_GetTraceback(error.ptr()));
    const Py_ssize_t n = worker_stand_in_places ? PyList_GET_SIZE(worker_stand_in_places) : 0;
    auto stands_in = [&](py::handle code) {
        for (Py_ssize_t i = 0; i < n; ++i)
            // safe: the worker's own list of tuples, which no host code changes
            if (PyTuple_GET_ITEM(PyList_GET_ITEM(worker_stand_in_places, i), 3) == code.ptr()) return true;
        return false;
    };
    bool dropped = false;
    while (trace && !trace.is_none() && stands_in(trace.attr("tb_frame").attr("f_code"))) {
        trace = trace.attr("tb_next");
        dropped = true;
    }
    if (dropped && PyException_SetTraceback(error.ptr(), trace ? trace.ptr() : Py_None) < 0)
        throw py::error_already_set();
}

namespace {
// The caller's filters in place of the worker's, for one task, behind the head
// and the note-taker, with fresh registries (the host clears a module's
// registry once the filters change; the once-registry it keeps, and is cleared
// here). The routes of the worker's own frames come before the caller's filters.
void apply_filters(py::handle warnings, const ModuleNotes &notes) {
    warnings.attr("resetwarnings")();
    py::object once = py::getattr(warnings, "_onceregistry", py::none());
    if (PyDict_Check(once.ptr())) PyDict_Clear(once.ptr());
    py::list filters = warnings.attr("filters");
    filters.append(task_head());
    filters.append(notes.filter);
    if (worker_outer)
        for (py::handle route : fx::snapshot(py::handle(PyTuple_GET_ITEM(worker_outer, 2)))) filters.append(route);  // safe: the worker's own tuple
    for (py::handle f : fx::snapshot(py::handle(worker_filters))) filters.append(f);
}

// A ("changed",) report where the filters changed since the last warning recorded.
void note_change(py::handle log, py::handle warnings, py::handle registry) {
    if (filters_changed(warnings, registry)) log.attr("append")(py::make_tuple("changed"));
}
}  // namespace

py::object run_reported(const std::function<void()> &work) {
    if (!worker_modes) {
        work();
        return py::tuple();
    }
    py::object reports;
    py::object warnings = py::module_::import("warnings");
    // the frames of the worker, found under its first task (run_candidate is native)
    if (!worker_outer) worker_outer = outer_places().release().ptr();
    fx::with_scope_as(warnings.attr("catch_warnings")(py::arg("record") = true), [&](const py::object &log) {
        ModuleNotes notes = module_notes();
        py::dict registry;  // where the looks at the filters' count find it
        apply_filters(warnings, notes);
        // catch_warnings gives this back as it leaves
        warnings.attr("_showwarnmsg_impl") = warning_recorder(log, notes, warnings, registry);
        filters_changed(warnings, registry);  // the count the work starts from
        py::dict settings;
        for (const auto &category : kErrCategories)
            settings[category.first] = fx::item(py::handle(worker_modes), py::str(category.first));
        if (worker_records) settings["call"] = report_recorder(log);
        try {
            fx::with_errstate(handles().numpy, settings, work);
        } catch (py::error_already_set &e) {
            try {
                note_change(log, warnings, registry);
                attach_reports(e, log);
            } catch (py::error_already_set &lost) {
                // the candidate's own error is the call's: its reports go without it
                if (!fx::is_exception_family(lost)) throw;
            }
            throw;
        }
        note_change(log, warnings, registry);
        reports = travelling_reports(log);
    });
    return reports;
}

py::object reports_of_failure(py::error_already_set &e) {
    py::object error = e.value();
    py::object state = py::getattr(error, "__dict__", py::none());
    if (!PyDict_Check(state.ptr())) return py::tuple();
    return state.attr("pop")(kReportsAttribute, py::tuple());
}

// ---------------------------------------------------------------- in the caller
//
// A warning is made where it stands on the sequential path: at the caller's
// frame at its depth (the frame's file, line, module and registry, as the
// host's warn() takes them off it), past the caller's outermost frame (the
// host places it), or at the file and line recorded, under the name and
// registry of the caller's module it was issued under (so that "default",
// "module" and module filters act as they do on the sequential path's
// warning), or of its module of that file where it has no module of that name
// (a module the worker alone imported). The caller's filters judge it there;
// one that a filter of the work took is shown as that filter decided. A change
// of the filters in the work is made again before the warnings after it (a
// catch_warnings entered and left), so that the caller's registries forget
// what they forgot on the sequential path. numpy's reports go through the
// caller's callback or log object, or are printed to stderr as numpy prints
// them.

namespace {
// The registry of the globals `globals`, as the host's warn() takes it: the one
// they hold, or a new one they hold from now on.
py::object registry_in(py::handle globals) {
    py::handle key = fx::once([] { return py::str("__warningregistry__"); });
    PyObject *held = PyDict_GetItemWithError(globals.ptr(), key.ptr());
    if (held) return py::reinterpret_borrow<py::object>(held);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::dict registry;
    if (PyDict_SetItem(globals.ptr(), key.ptr(), registry.ptr()) < 0)
        throw py::error_already_set();
    return std::move(registry);
}
}  // namespace

Replay::Replay(py::dict modes, py::object errcall)
    : modes_(std::move(modes)), errcall_(std::move(errcall)), warnings_(py::module_::import("warnings")),
      frames_(frames_here()) {}

void Replay::candidate(py::handle reports) {
    for (py::handle r : fx::snapshot(reports)) {
        py::object kind = fx::item(r, 0);
        if (fx::text_is(kind, "warn")) warn(r);
        else if (fx::text_is(kind, "call")) errcall_(fx::item(r, 1), fx::item(r, 2));
        else if (fx::text_is(kind, "write")) write(fx::item(r, 1));
        else if (fx::text_is(kind, "changed")) filters_changed();
    }
}

void Replay::filters_changed() { fx::with_scope(warnings_.attr("catch_warnings")(), [] {}); }

void Replay::warn(py::handle r) {
    py::object message = fx::item(r, 1), category = fx::item(r, 2), filename = fx::item(r, 3), lineno = fx::item(r, 4);
    py::object place = fx::item(r, 5), name = fx::item(r, 6);
    const bool own = fx::truthy(fx::item(r, 7));
    if (fx::truthy(fx::item(r, 8))) filters_changed();
    if (!place.is_none()) {
        const Py_ssize_t depth = fx::index(place), frames = static_cast<Py_ssize_t>(frames_.size());
        if (depth < frames) {
            py::object frame = frames_[depth];
            filename = fx::item(frame, 1);
            lineno = fx::item(frame, 2);
            if (!own) {
                warnings_.attr("warn_explicit")(message, category, filename, lineno, fx::item(frame, 0),
                                                registry_in(fx::item(frame, 5)));
                return;
            }
        } else if (!own) {
            warnings_.attr("warn")(message, category, frames + 1);  // from native code: past the outermost frame
            return;
        }
    }
    if (own) {
        // as the host shows a warning its filters let through: the message a warning of its category
        if (!fx::isinstance(message, PyExc_Warning)) message = category(message);
        warnings_.attr("showwarning")(message, category, filename, lineno, py::none(), py::none());
        return;
    }
    py::object module = name.is_none() ? py::object(py::none()) : module_named(name);
    if (module.is_none()) {
        module = module_of(filename);
        if (module.is_none()) {
            warnings_.attr("warn_explicit")(message, category, filename, lineno, name);
            return;
        }
        name = module.attr("__dict__").attr("get")("__name__");
    }
    // as the host's warn() calls it: the module's name and registry, no module globals
    warnings_.attr("warn_explicit")(message, category, filename, lineno, name, registry_in(module.attr("__dict__")));
}

// The caller's module of that name, or None; each name looked up once.
py::object Replay::module_named(py::handle name) {
    if (!by_name_) by_name_ = py::dict();
    // a dict's get with a str key runs no host code
    PyObject *known = PyDict_GetItemWithError(by_name_.ptr(), name.ptr());
    if (known) return py::reinterpret_borrow<py::object>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object modules = py::module_::import("sys").attr("modules");
    PyObject *m = PyDict_Check(modules.ptr()) ? PyDict_GetItemWithError(modules.ptr(), name.ptr()) : nullptr;
    if (!m && PyErr_Occurred()) throw py::error_already_set();
    py::object found = m && PyModule_Check(m) ? py::reinterpret_borrow<py::object>(m) : py::object(py::none());
    by_name_[name] = found;
    return found;
}

// numpy's "Warning: <errtype> encountered in <ufunc>\n", to the log object or
// stderr as the category's mode in the caller says
void Replay::write(py::handle text) {
    for (const auto &category : kErrCategories) {
        if (!fx::truthy(text.attr("startswith")(fx::cat("Warning: ", category.second, " ")))) continue;
        if (fx::text_is(modes_[category.first], "print")) {
            std::fputs(fx::utf8(fx::text(text)).c_str(), stderr);
            return;
        }
        break;
    }
    errcall_.attr("write")(text);
}

// The caller's module whose file is `filename`, or None; the modules' files are
// read once, from their namespaces (no module __getattr__ runs).
py::object Replay::module_of(py::handle filename) {
    if (!by_file_) {
        by_file_ = py::dict();
        py::object modules = py::module_::import("sys").attr("modules");
        for (py::handle m : fx::snapshot(modules.attr("values")())) {
            if (!PyModule_Check(m.ptr())) continue;
            // held before setdefault, which hashes it: a str subclass's hash may run host code
            py::object file = py::reinterpret_borrow<py::object>(
                PyDict_GetItemString(PyModule_GetDict(m.ptr()), "__file__"));
            if (file && PyUnicode_Check(file.ptr())) by_file_.attr("setdefault")(file, m);
        }
    }
    return by_file_.attr("get")(filename);
}

}  // namespace kv
