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
PyObject *worker_filters = nullptr;  // the caller's warning filters as each task applies them (a list), or none

// ---------------------------------------------------------------- the caller's warning filters
//
// A task's warnings meet the caller's filters in the worker: one they make an
// error is raised where it is issued, in the column function that may catch
// it (as on the sequential path; raised after the fact in the caller, it could
// not), and one they ignore is dropped there. Any other is recorded whatever
// they say ("default", "module", "once"), and made again in the caller, whose
// filters and registries show it once per place as they would have.

// What a caller's filter action does in a worker.
py::object worker_action(py::handle action) {
    for (const char *shown : {"default", "module", "once"})
        if (fx::text_is(action, shown)) return py::str("always");
    return py::reinterpret_borrow<py::object>(action);  // error, ignore, always; any other fails as in the caller
}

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
        py::object action = worker_action(fx::item(f, 0)), message = fx::item(f, 1), category = fx::item(f, 2),
                   module = fx::item(f, 3), lineno = fx::item(f, 4);
        if (takes_main(module)) send(py::make_tuple(action, message, category, worker_main, lineno));
        send(py::make_tuple(action, message, category, module, lineno));
    }
    send(py::make_tuple(worker_action(warnings.attr("defaultaction")), py::none(),
                        py::reinterpret_borrow<py::object>(PyExc_Warning), py::none(), 0));
    return py::tuple(out);
}
}  // namespace

// The error state the workers run each task under, as (modes, recorded,
// warning filters, each pickled where `pickled`): the
// caller's modes, except that what numpy would hand to the caller's callback or
// log object ('call', 'log') or print ('print', made 'log') goes to a recorder
// in the worker (recorded true), to be handed over in the caller. With no
// callback or log object set, a 'call' or 'log' category fails in numpy in the
// worker as it does here, and every mode is left as it is ('print' then prints
// in the worker, to the same stderr).
py::tuple worker_error_state(const py::dict &modes, py::handle errcall, bool pickled) {
    py::tuple filters = warning_filters(pickled);
    bool handed = false, printed = false;
    for (const auto &category : kErrCategories) {
        py::object mode = modes[category.first];
        if (fx::text_is(mode, "call") || fx::text_is(mode, "log")) handed = true;
        if (fx::text_is(mode, "print")) printed = true;
    }
    if (!(handed || printed) || (handed && errcall.is_none())) return py::make_tuple(modes, false, filters);
    py::dict worker;
    for (const auto &category : kErrCategories) {
        py::object mode = modes[category.first];
        worker[category.first] = fx::text_is(mode, "print") ? py::str("log") : mode;
    }
    return py::make_tuple(worker, true, filters);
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

// One task's reports, as they travel to the caller: numpy's as recorded, a
// warning as ("warn", message, category, filename, lineno, at_call). at_call
// tells a warning issued at the frame that called the task (the pool's own
// code, standing where the caller's frame stands in the sequential path: a
// warning of the transform's native code, numpy's among them). A message or
// category that does not travel (pickle, and load again) travels as its text, a UserWarning.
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
        if (PyTuple_Check(item.ptr())) {
            out.append(item);
            continue;
        }
        py::object message = item.attr("message"), category = item.attr("category"), filename = item.attr("filename");
        if (!travels(py::make_tuple(message, category))) {
            message = fx::text(message);
            if (!travels(category)) category = py::reinterpret_borrow<py::object>(PyExc_UserWarning);
        }
        out.append(py::make_tuple("warn", message, category, filename, item.attr("lineno"),
                                  fx::pybool(fx::compare(filename, here, Py_EQ))));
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

void keep_error_state(py::handle errstate) {
    if (errstate.is_none()) {
        Py_CLEAR(worker_modes);
        Py_CLEAR(worker_filters);
        return;
    }
    py::dict modes;
    py::object sent = fx::item(errstate, 0);
    for (const auto &category : kErrCategories) modes[category.first] = fx::item(sent, py::str(category.first));
    worker_records = fx::truthy(fx::item(errstate, 1));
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
    Py_XSETREF(worker_modes, modes.release().ptr());
    Py_XSETREF(worker_filters, filters.release().ptr());
}

namespace {
// The caller's filters in place of the worker's, for one task. A warning
// issued at the frame that runs the task (the transform's native code's,
// issued at the caller's frame on the sequential path, under the caller's
// module) is recorded whatever they say: the caller's filters decide it at
// the caller's frame, as for the sequential path.
void apply_filters(py::handle warnings) {
    warnings.attr("resetwarnings")();
    py::list filters = warnings.attr("filters");
    py::handle at_task = fx::once([] {
        py::object name = py::module_::import("sys").attr("_getframe")().attr("f_globals").attr("get")("__name__");
        py::object module = py::module_::import("re").attr("compile")(
            fx::cat(py::module_::import("re").attr("escape")(name), "\\Z"));
        return py::make_tuple("always", py::none(), py::reinterpret_borrow<py::object>(PyExc_Warning), module, 0);
    });
    filters.append(at_task);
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
        apply_filters(warnings);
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
// at the file and line recorded, under the registry and name of the caller's
// module of that file (so that "default", "module" and module filters act as
// they do on the sequential path's warning); numpy's reports go through the
// caller's callback or log object, or are printed to stderr as numpy prints them.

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
    py::object module = module_of(filename);
    if (module.is_none()) {
        warnings_.attr("warn_explicit")(message, category, filename, lineno);
        return;
    }
    // as the host's warn() calls it: the module's name and registry, no module globals
    py::object globals = module.attr("__dict__");
    py::object registry = globals.attr("setdefault")("__warningregistry__", py::dict());
    warnings_.attr("warn_explicit")(message, category, filename, lineno, globals.attr("get")("__name__"), registry);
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
