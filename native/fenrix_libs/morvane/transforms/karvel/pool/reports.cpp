// fenrix_libs.morvane.transforms.karvel -- the process pool's reports of the work
//
// Each task runs under the caller's numpy error state, and what its work
// reports is recorded in the worker and made again in the caller, candidate by
// candidate, after the call: warnings through the caller's own filters, and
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
}  // namespace

// The error state the workers run each task under, as (modes, recorded): the
// caller's modes, except that what numpy would hand to the caller's callback or
// log object ('call', 'log') or print ('print', made 'log') goes to a recorder
// in the worker (recorded true), to be handed over in the caller. With no
// callback or log object set, a 'call' or 'log' category fails in numpy in the
// worker as it does here, and every mode is left as it is ('print' then prints
// in the worker, to the same stderr).
py::tuple worker_error_state(const py::dict &modes, py::handle errcall) {
    bool handed = false, printed = false;
    for (const auto &category : kErrCategories) {
        py::object mode = modes[category.first];
        if (fx::text_is(mode, "call") || fx::text_is(mode, "log")) handed = true;
        if (fx::text_is(mode, "print")) printed = true;
    }
    if (!(handed || printed) || (handed && errcall.is_none())) return py::make_tuple(modes, false);
    py::dict worker;
    for (const auto &category : kErrCategories) {
        py::object mode = modes[category.first];
        worker[category.first] = fx::text_is(mode, "print") ? py::str("log") : mode;
    }
    return py::make_tuple(worker, true);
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
        return;
    }
    py::dict modes;
    py::object sent = fx::item(errstate, 0);
    for (const auto &category : kErrCategories) modes[category.first] = fx::item(sent, py::str(category.first));
    worker_records = fx::truthy(fx::item(errstate, 1));
    Py_XSETREF(worker_modes, modes.release().ptr());
}

py::object run_reported(const std::function<void()> &work) {
    if (!worker_modes) {
        work();
        return py::tuple();
    }
    py::object reports;
    py::object warnings = py::module_::import("warnings");
    fx::with_scope_as(warnings.attr("catch_warnings")(py::arg("record") = true), [&](const py::object &log) {
        warnings.attr("simplefilter")("always");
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
