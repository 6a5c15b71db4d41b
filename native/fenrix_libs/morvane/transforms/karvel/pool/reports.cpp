// fenrix_libs.morvane.transforms.karvel -- the process pool's reports of the work
//
// Each task runs under the caller's numpy error state and warning filters, and
// what its work reports is recorded in the worker and made again in the
// caller, candidate by candidate, after the call: warnings through the
// caller's own filters (a warning they make an error is raised in the work,
// where a column function may catch it, and one they ignore is dropped), and
// numpy's reports to a callback or log object (np.seterrcall) through the
// caller's object, where its effects are seen; a 'raise' category raises in
// the worker, and the pool hands that error on. So the caller sees what the
// sequential path shows, with and without a pool. Both ends of that road are
// here: the recording in the worker and the replay in the caller.
#include "pool.hpp"

#include <cstdio>

namespace kv {

namespace {
PyObject *worker_modes = nullptr;  // the numpy error state each task runs under (a dict), or none
bool worker_records = false;       // whether numpy's reports go to a recorder (see worker_error_state)
PyObject *worker_filters = nullptr;  // the caller's warning filters, its default action last (a list), or none
// those of them that take a warning issued at the caller's frame, in order, as
// (filter, whole): whole where the filter goes as it stands (see keep_error_state)
PyObject *worker_at_call = nullptr;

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
// A warning that the work blames on the frame that runs the task (the native
// code's, numpy's among them, and one issued with a stacklevel past the
// column function) stands, on the sequential path, at the caller's own frame
// (the native transform has none): there the caller's filters judge it with
// that frame's module and line, and so they do in the worker.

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

// The module name and line of the frame that calls the transform (the pool's
// native code runs under it), as the host's warn() reads them for a warning
// issued there: the frame globals' __name__ (a text, or None; "<string>"
// otherwise), or "sys" and line 1 where no Python frame runs.
py::tuple caller_place() {
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    if (!frame) return py::make_tuple("sys", 1);
    py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(frame));
    py::object name = py::reinterpret_borrow<py::object>(PyDict_GetItemString(globals.ptr(), "__name__"));
    if (!name || !(name.is_none() || PyUnicode_Check(name.ptr()))) name = py::str("<string>");
    return py::make_tuple(name, PyFrame_GetLineNumber(frame));
}
}  // namespace

// The error state the workers run each task under, as (modes, recorded,
// warning filters, each pickled where `pickled`, the caller's place): the
// caller's modes, except that what numpy would hand to the caller's callback or
// log object ('call', 'log') or print ('print', made 'log') goes to a recorder
// in the worker (recorded true), to be handed over in the caller. With no
// callback or log object set, a 'call' or 'log' category fails in numpy in the
// worker as it does here, and every mode is left as it is ('print' then prints
// in the worker, to the same stderr). Called from the pool's native code, under
// the caller's frame.
py::tuple worker_error_state(const py::dict &modes, py::handle errcall, bool pickled) {
    py::tuple filters = warning_filters(pickled);
    py::tuple place = caller_place();
    bool handed = false, printed = false;
    for (const auto &category : kErrCategories) {
        py::object mode = modes[category.first];
        if (fx::text_is(mode, "call") || fx::text_is(mode, "log")) handed = true;
        if (fx::text_is(mode, "print")) printed = true;
    }
    if (!(handed || printed) || (handed && errcall.is_none())) return py::make_tuple(modes, false, filters, place);
    py::dict worker;
    for (const auto &category : kErrCategories) {
        py::object mode = modes[category.first];
        worker[category.first] = fx::text_is(mode, "print") ? py::str("log") : mode;
    }
    return py::make_tuple(worker, true, filters, place);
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

// The module name each warning was issued under, as the filters were asked it.
// A note-taker stands first among a task's filters (it takes no warning): the
// host asks each filter's module whether it takes the warning's module, so a
// warning shown while the note-taker still stands first was issued under the
// last name it was asked; a warning shown under a filter that the work put
// before it goes without its module. Both ends are plain C functions: under a
// filter that says "always" they run for every warning.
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

// What catch_warnings(record=True) does with a shown warning, with its module:
// ("warned", the warning, its module or None) appended to the log. `self` is
// (log, the notes' list, the note-taker, the warnings module, "warned").
PyObject *record_shown(PyObject *self, PyObject *shown) {
    // safe: `self` is the tuple warning_recorder made, held by this function; a tuple does not change
    PyObject *log = PyTuple_GET_ITEM(self, 0), *last = PyTuple_GET_ITEM(self, 1), *filter = PyTuple_GET_ITEM(self, 2);
    if (!PyList_Check(last) || PyList_GET_SIZE(last) != 1) {
        PyErr_SetString(PyExc_SystemError, "the warnings' module notes are not a list of one");
        return nullptr;
    }
    // the name noted last, held before anything calls into the host
    // safe: checked a list of one, its item held at once
    PyObject *noted = Py_NewRef(PyList_GET_ITEM(last, 0));
    // safe: an item of the immutable `self`
    PyObject *filters = PyObject_GetAttrString(PyTuple_GET_ITEM(self, 3), "filters");
    if (!filters) {
        Py_DECREF(noted);
        return nullptr;
    }
    // safe: checked a non-empty list, only compared by identity, no host code runs meanwhile
    const bool first = PyList_Check(filters) && PyList_GET_SIZE(filters) > 0 && PyList_GET_ITEM(filters, 0) == filter;
    Py_DECREF(filters);
    // safe: an item of the immutable `self`
    PyObject *entry = PyTuple_Pack(3, PyTuple_GET_ITEM(self, 4), shown, first ? noted : Py_None);
    Py_DECREF(noted);
    if (!entry) return nullptr;
    const int appended = PyList_Append(log, entry);
    Py_DECREF(entry);
    if (appended < 0) return nullptr;
    Py_INCREF(Py_None);
    if (PyList_SetItem(last, 0, Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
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
py::object warning_recorder(py::handle log, const ModuleNotes &notes, py::handle warnings) {
    py::tuple self = py::make_tuple(log, notes.last, notes.filter, warnings, "warned");
    py::object recorder = py::reinterpret_steal<py::object>(PyCFunction_New(&record_shown_def, self.ptr()));
    if (!recorder) throw py::error_already_set();
    return recorder;
}

// One task's reports, as they travel to the caller: numpy's as recorded, a
// warning as ("warn", message, category, filename, lineno, at_call, module).
// at_call tells a warning issued at the frame that called the task (the pool's
// own code, standing where the caller's frame stands in the sequential path);
// module is the name it was issued under (a worker's main module's as
// "__main__", the caller's name of it), or None. A message or category that
// does not travel (pickle, and load again) travels as its text, a UserWarning.
py::tuple travelling_reports(py::handle log) {
    py::tuple items = fx::snapshot(log);
    if (items.empty()) return items;
    py::object here = py::module_::import("sys").attr("_getframe")().attr("f_code").attr("co_filename");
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
            out.append(item);  // numpy's
            continue;
        }
        py::object shown = fx::item(item, 1), module = fx::item(item, 2);
        py::object message = shown.attr("message"), category = shown.attr("category"), filename = shown.attr("filename");
        if (!travels(py::make_tuple(message, category))) {
            message = fx::text(message);
            if (!travels(category)) category = py::reinterpret_borrow<py::object>(PyExc_UserWarning);
        }
        if (fx::text_is(module, "__mp_main__")) module = py::str("__main__");
        else if (!module.is_none() && !PyUnicode_CheckExact(module.ptr())) module = py::none();
        out.append(py::make_tuple("warn", message, category, filename, shown.attr("lineno"),
                                  fx::pybool(fx::compare(filename, here, Py_EQ)), module));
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
}  // namespace

// The error state is kept whole: every part is loaded before any is set.
void keep_error_state(py::handle errstate) {
    PyObject *modes_kept = nullptr, *filters_kept = nullptr, *at_call_kept = nullptr;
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
        // The filters that take the caller's place: a warning blamed on the
        // frame that runs a task meets them in order, as it would at the
        // caller's frame. One the host could not match there (not a 5-tuple, a
        // module whose match() fails) goes as it stands, to fail as it would.
        py::object place = fx::item(errstate, 3);
        py::object module = fx::item(place, 0), line = fx::item(place, 1);
        py::list at_call;
        for (py::handle f : filters) {
            bool whole = !PyTuple_Check(f.ptr()) || PyTuple_GET_SIZE(f.ptr()) != 5, taken = true;
            if (!whole) {
                try {
                    taken = takes_place(f, module, line);
                } catch (py::error_already_set &e) {
                    if (!fx::is_exception_family(e)) throw;
                    whole = true;
                }
            }
            if (taken) at_call.append(py::make_tuple(f, py::bool_(whole)));
        }
        modes_kept = modes.release().ptr();
        filters_kept = filters.release().ptr();
        at_call_kept = at_call.release().ptr();
    }
    std::swap(worker_modes, modes_kept);
    std::swap(worker_filters, filters_kept);
    std::swap(worker_at_call, at_call_kept);
    worker_records = records;
    Py_XDECREF(modes_kept);
    Py_XDECREF(filters_kept);
    Py_XDECREF(at_call_kept);
}

namespace {
// The caller's filters in place of the worker's, for one task, behind the
// note-taker, with fresh registries (the host clears a module's registry once
// the filters change; the once-registry it keeps, and is cleared here). A
// warning blamed on the frame that runs the task meets the filters that take
// the caller's place, under its module; one they all pass is recorded, for the
// caller's filters to judge it at its own frame.
void apply_filters(py::handle warnings, const ModuleNotes &notes) {
    warnings.attr("resetwarnings")();
    py::object once = py::getattr(warnings, "_onceregistry", py::none());
    if (PyDict_Check(once.ptr())) PyDict_Clear(once.ptr());
    py::list filters = warnings.attr("filters");
    filters.append(notes.filter);
    py::handle at_task = fx::once([] {
        py::object name = py::module_::import("sys").attr("_getframe")().attr("f_globals").attr("get")("__name__");
        py::object re = py::module_::import("re");
        return re.attr("compile")(fx::cat(re.attr("escape")(name), "\\Z"));
    });
    for (py::handle entry : fx::snapshot(py::handle(worker_at_call))) {
        py::object f = fx::item(entry, 0);
        if (fx::truthy(fx::item(entry, 1))) filters.append(f);
        else filters.append(py::make_tuple(fx::item(f, 0), fx::item(f, 1), fx::item(f, 2), at_task, 0));
    }
    filters.append(py::make_tuple("always", py::none(), py::reinterpret_borrow<py::object>(PyExc_Warning), at_task, 0));
    for (py::handle f : fx::snapshot(py::handle(worker_filters))) filters.append(f);
}
}  // namespace

py::object run_reported(const std::function<void()> &work) {
    if (!worker_modes) {
        work();
        return py::tuple();
    }
    py::object reports;
    py::object warnings = py::module_::import("warnings");
    fx::with_scope_as(warnings.attr("catch_warnings")(py::arg("record") = true), [&](const py::object &log) {
        ModuleNotes notes = module_notes();
        apply_filters(warnings, notes);
        // catch_warnings gives this back as it leaves
        warnings.attr("_showwarnmsg_impl") = warning_recorder(log, notes, warnings);
        py::dict settings;
        for (const auto &category : kErrCategories)
            settings[category.first] = fx::item(py::handle(worker_modes), py::str(category.first));
        if (worker_records) settings["call"] = report_recorder(log);
        try {
            fx::with_errstate(handles().numpy, settings, work);
        } catch (py::error_already_set &e) {
            try {
                attach_reports(e, log);
            } catch (py::error_already_set &lost) {
                // the candidate's own error is the call's: its reports go without it
                if (!fx::is_exception_family(lost)) throw;
            }
            throw;
        }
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
// A warning is made at the caller's frame where the task's frame issued it, else
// at the file and line recorded, under the name and registry of the caller's
// module it was issued under (so that "default", "module" and module filters act
// as they do on the sequential path's warning), or of its module of that file
// where it has no module of that name (a module the worker alone imported);
// numpy's reports go through the caller's callback or log object, or are
// printed to stderr as numpy prints them.

Replay::Replay(py::dict modes, py::object errcall)
    : modes_(std::move(modes)), errcall_(std::move(errcall)), warnings_(py::module_::import("warnings")) {}

void Replay::candidate(py::handle reports) {
    for (py::handle r : fx::snapshot(reports)) {
        py::object kind = fx::item(r, 0);
        if (fx::text_is(kind, "warn")) warn(r);
        else if (fx::text_is(kind, "call")) errcall_(fx::item(r, 1), fx::item(r, 2));
        else if (fx::text_is(kind, "write")) write(fx::item(r, 1));
    }
}

void Replay::warn(py::handle r) {
    py::object message = fx::item(r, 1), category = fx::item(r, 2), filename = fx::item(r, 3), lineno = fx::item(r, 4);
    if (fx::truthy(fx::item(r, 5))) {
        warnings_.attr("warn")(message, category, 1);  // from native code: the caller's frame
        return;
    }
    py::object name = fx::item(r, 6);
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
    py::object globals = module.attr("__dict__");
    py::object registry = globals.attr("setdefault")("__warningregistry__", py::dict());
    warnings_.attr("warn_explicit")(message, category, filename, lineno, name, registry);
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
