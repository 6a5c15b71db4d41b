// fenrix_libs.morvane.transforms.karvel -- running the candidates: in turn, in a process pool, or preallocated
#include "karvel.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kv {

namespace {
// the transform graph asks for a process pool
bool uses_pool(py::handle self) {
    py::object tgraph = self.attr(handles().text.tgraph);
    return !tgraph.is_none() && fx::truthy(tgraph.attr(handles().text.multiprocessing));
}
}  // namespace

// ---------------------------------------------------------------- process pool
//
// Each worker receives the transform and the array once, through the pool's
// initializer, and then only candidate arguments. The tasks run the transform's
// own exec_tr, so the columns equal those of the sequential path.
//
// The start method is the one the caller set (multiprocessing.set_start_method);
// where none is set and the platform's default is fork, forkserver, as Python
// 3.14 chooses: forking a process that runs threads (numpy's BLAS, onnxruntime)
// may deadlock the child. The fork server runs none of the caller's work; it is
// started with this module imported (the module's name joins its preload list
// while no server runs; the caller's list is kept, and given back after the
// call), so its workers start in milliseconds instead of importing the package
// (over a second each). A server that runs already is left as it is: its
// workers import the package themselves.
//
// The call's shared file (an anonymous memory file, where the platform has one)
// carries the data both ways. Under the methods other than fork the transform
// and the array are pickled into it once, the arrays' memory out of band, and
// every worker maps it copy-on-write: the array is read where it lies, and the
// start data of a worker is only the file's descriptor, so no worker waits for
// another to read its share (a start larger than a pipe's buffer waits until
// the worker has read it). A result larger than a pipe's buffer is written into
// the file by its worker, at a place taken from a counter in the file's first
// page, and only its place comes back; the caller maps the results once. Smaller
// results, and every result where there is no such file, come back pickled
// through the pool.
//
// Under fork the workers inherit the transform and the array; under the other
// methods an object that does not pickle is named before any worker starts, and
// one that cannot be loaded in a worker fails the call rather than the worker's
// start (the pool would start workers again and again).
//
// However a call ends, its workers are stopped and the pool's pipes, the
// workers' sentinels and the shared file are closed before it returns or
// raises. Below: the work's warnings and numpy's reports, made again in the
// caller; a worker that ends during the call; a fork server that died.

namespace {
// The shared file's first bytes. The payload's buffers are listed at table_at,
// a (place, length) pair each; the results begin at a page boundary after it.
struct ShareHeader {
    std::uint64_t next;        // the place of the next result: taken atomically by the workers
    std::uint64_t results_at;  // where the results begin
    std::uint64_t table_at, nbuf;
    std::uint64_t pickle_at, pickle_len;
};
constexpr std::uint64_t kAlign = 64;              // each buffer's start: numpy's alignment, a cache line
constexpr std::uint64_t kInlineBytes = 64 * 1024;  // a pipe's buffer: smaller results travel through it

std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

PyObject *worker_transform = nullptr;  // set in pool workers only; lives as long as the worker
PyObject *worker_array = nullptr;
PyObject *worker_load_error = nullptr;  // what loading the transform raised in this worker
PyObject *worker_share = nullptr;       // the call's shared file, where there is one
PyObject *worker_modes = nullptr;       // the numpy error state each task runs under (a dict), or none
bool worker_records = false;            // whether numpy's reports go to a recorder (see worker_error_state)
std::uint64_t *worker_next = nullptr;   // its header's counter, mapped shared

[[noreturn]] void raise_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

int share_fd(py::handle share) { return static_cast<int>(fx::index(share.attr("fileno")())); }

// The bytes of a contiguous buffer (bytes, a PickleBuffer's raw view).
struct Bytes {
    py::buffer_info info;
    explicit Bytes(py::handle o) : info(py::reinterpret_borrow<py::buffer>(o).request()) {}
    const char *data() const { return static_cast<const char *>(info.ptr); }
    std::uint64_t size() const { return static_cast<std::uint64_t>(info.size * info.itemsize); }
};

#if defined(__linux__)
void write_at(int fd, const char *data, std::uint64_t n, std::uint64_t at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            raise_os_error();
        }
        data += w, n -= static_cast<std::uint64_t>(w), at += static_cast<std::uint64_t>(w);
    }
}

void read_at(int fd, void *out, std::uint64_t n, std::uint64_t at) {
    char *p = static_cast<char *>(out);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
        if (r < 0) {
            if (errno == EINTR) continue;
            raise_os_error();
        }
        if (r == 0) fx::raise(PyExc_OSError, "the process pool's shared file ends early");
        p += r, n -= static_cast<std::uint64_t>(r), at += static_cast<std::uint64_t>(r);
    }
}

std::uint64_t file_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) raise_os_error();
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }
#endif

// A new shared file, held by a Connection (whose pickling carries the
// descriptor to a worker started by forkserver or spawn, as the pool's own
// pipes are carried), or None where the platform has no memory file.
py::object open_share() {
#if defined(__linux__)
    py::object os = py::module_::import("os");
    if (!py::hasattr(os, "memfd_create")) return py::none();
    py::object fd;
    try {
        fd = os.attr("memfd_create")("fenrix-pool", os.attr("MFD_CLOEXEC"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();  // no memory file to be had: the pool's pipes carry everything
    }
    try {
        return py::module_::import("multiprocessing.connection")
            .attr("Connection")(fd, py::arg("readable") = true, py::arg("writable") = false);
    } catch (py::error_already_set &) {
        os.attr("close")(fd);
        throw;
    }
#else
    return py::none();
#endif
}

// Writes the header, the payload's pickle and its buffers (none under fork) and
// answers where the results begin.
std::uint64_t lay_out(py::handle share, py::handle pickled, const py::list &buffers) {
#if defined(__linux__)
    const int fd = share_fd(share);
    std::vector<Bytes> raws;
    for (py::handle b : buffers) raws.emplace_back(b.attr("raw")());
    ShareHeader h{};
    h.table_at = round_up(sizeof(ShareHeader), kAlign);
    h.nbuf = raws.size();
    h.pickle_at = h.table_at + 16 * h.nbuf;
    std::optional<Bytes> data;
    if (!pickled.is_none()) data.emplace(pickled);
    h.pickle_len = data ? data->size() : 0;
    std::vector<std::uint64_t> table;
    std::uint64_t at = h.pickle_at + h.pickle_len;
    for (const Bytes &r : raws) {
        at = round_up(at, kAlign);
        table.push_back(at);
        table.push_back(r.size());
        at += r.size();
    }
    h.results_at = h.next = round_up(at, page_size());
    if (::ftruncate(fd, static_cast<off_t>(h.results_at)) != 0) raise_os_error();
    write_at(fd, reinterpret_cast<const char *>(&h), sizeof h, 0);
    if (!table.empty())
        write_at(fd, reinterpret_cast<const char *>(table.data()), table.size() * 8, h.table_at);
    if (data) write_at(fd, data->data(), data->size(), h.pickle_at);
    for (size_t i = 0; i < raws.size(); ++i) write_at(fd, raws[i].data(), raws[i].size(), table[2 * i]);
    return h.results_at;
#else
    fx::raise(PyExc_RuntimeError, "no shared file on this platform");
#endif
}

// A memoryview of the shared file from `at` on, mapped copy-on-write: what the
// workers or the caller write into it stays their own.
py::object map_private(int fd, std::uint64_t at, std::uint64_t size) {
    py::object mmap = py::module_::import("mmap");
    py::object mm = mmap.attr("mmap")(fd, size, py::arg("access") = mmap.attr("ACCESS_COPY"),
                                      py::arg("offset") = at);
    return py::module_::import("builtins").attr("memoryview")(mm);
}

py::object view_slice(py::handle view, std::uint64_t from, std::uint64_t to) {
    return view[py::slice(static_cast<Py_ssize_t>(from), static_cast<Py_ssize_t>(to), 1)];
}

// The worker's side of the file: the header's counter, mapped shared. Where it
// cannot be mapped, the worker's results go through the pool.
void attach_share(py::object share) {
#if defined(__linux__)
    void *page = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_SHARED, share_fd(share), 0);
    if (page == MAP_FAILED) return;
    worker_next = &static_cast<ShareHeader *>(page)->next;
    Py_XSETREF(worker_share, share.release().ptr());
#endif
}

// (transform, X) as the caller laid them out in the file.
py::object load_from_share(py::handle share) {
#if defined(__linux__)
    const int fd = share_fd(share);
    ShareHeader h;
    read_at(fd, &h, sizeof h, 0);
    const std::uint64_t end = h.results_at;
    const bool sound = end % page_size() == 0 && end <= file_size(fd) && h.table_at <= end &&
                       h.nbuf <= (end - h.table_at) / 16 && h.pickle_at <= end && h.pickle_len <= end - h.pickle_at;
    if (!sound) fx::raise(PyExc_OSError, "the process pool's shared file is not laid out as written");
    std::vector<std::uint64_t> table(2 * h.nbuf);
    if (!table.empty()) read_at(fd, table.data(), table.size() * 8, h.table_at);
    py::object view = map_private(fd, 0, end);
    py::list buffers;
    for (size_t i = 0; i < h.nbuf; ++i) {
        const std::uint64_t at = table[2 * i], n = table[2 * i + 1];
        if (at > end || n > end - at) fx::raise(PyExc_OSError, "the process pool's shared file is not laid out as written");
        buffers.append(view_slice(view, at, at + n));
    }
    return py::module_::import("pickle").attr("loads")(view_slice(view, h.pickle_at, h.pickle_at + h.pickle_len),
                                                        py::arg("buffers") = buffers);
#else
    fx::raise(PyExc_RuntimeError, "no shared file on this platform");
#endif
}

// A worker's result written into the shared file: (1, its pickle, its buffers'
// places and lengths); None when it goes through the pool instead (small, or
// not to be written: the pool then sends it, or names why it cannot).
py::object place_result(py::handle out, py::handle reports) {
#if defined(__linux__)
    try {
        py::object pickle = py::module_::import("pickle");
        py::list buffers;
        py::object meta = pickle.attr("dumps")(out, py::arg("protocol") = 5,
                                               py::arg("buffer_callback") = buffers.attr("append"));
        std::vector<Bytes> raws;
        std::uint64_t total = 0;
        for (py::handle b : buffers) {
            raws.emplace_back(b.attr("raw")());
            total += round_up(raws.back().size(), kAlign);
        }
        if (total < kInlineBytes) return py::none();
        std::uint64_t at = __atomic_fetch_add(worker_next, total, __ATOMIC_RELAXED);
        const int fd = share_fd(worker_share);
        py::list places;
        for (const Bytes &r : raws) {
            write_at(fd, r.data(), r.size(), at);
            places.append(py::int_(at));
            places.append(py::int_(r.size()));
            at += round_up(r.size(), kAlign);
        }
        return py::make_tuple(1, meta, py::tuple(places), reports);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        return py::none();
    }
#else
    return py::none();
#endif
}

// The results of pool_task in the caller: each sent one as it is, each placed
// one loaded from the shared file (mapped once); what each task's work reported
// goes to `reports`, in the same order.
py::list results_of(py::handle raw, py::handle share, std::uint64_t results_at, py::list &reports) {
    py::list out;
    py::object view;  // the results' part of the file, mapped at the first placed result
    std::uint64_t size = 0;
    for (py::handle r : fx::snapshot(raw)) {
        if (fx::index(fx::item(r, 0)) == 0) {
            out.append(fx::item(r, 1));
            reports.append(fx::item(r, 2));
            continue;
        }
        reports.append(fx::item(r, 3));
#if defined(__linux__)
        const int fd = share_fd(share);
        if (!view) {
            size = file_size(fd);
            if (size <= results_at) fx::raise(PyExc_RuntimeError, "a process pool worker's result is missing from the shared file");
            view = map_private(fd, results_at, size - results_at);
        }
        py::tuple places = fx::snapshot(fx::item(r, 2));
        py::list buffers;
        for (size_t i = 0; i + 1 < places.size(); i += 2) {
            const Py_ssize_t at_ = fx::index(places[i]), n_ = fx::index(places[i + 1]);
            const std::uint64_t at = static_cast<std::uint64_t>(at_), n = static_cast<std::uint64_t>(n_);
            if (at_ < 0 || n_ < 0 || at < results_at || at > size || n > size - at)
                fx::raise(PyExc_RuntimeError, "a process pool worker's result is missing from the shared file");
            buffers.append(view_slice(view, at - results_at, at - results_at + n));
        }
        out.append(py::module_::import("pickle").attr("loads")(fx::item(r, 1), py::arg("buffers") = buffers));
#else
        fx::raise(PyExc_RuntimeError, "a process pool worker's result is missing from the shared file");
#endif
    }
    return out;
}

// The start method of the call's pool (see above).
py::object start_method(py::handle mp) {
    py::object chosen = mp.attr("get_start_method")(py::arg("allow_none") = true);
    if (!chosen.is_none()) return chosen;
    py::object methods = mp.attr("get_all_start_methods")();  // the platform's default first
    py::object first = fx::item(methods, 0);
    if (fx::text_is(first, "fork") && fx::contains(methods, py::str("forkserver"))) return py::str("forkserver");
    return first;
}

// This module in the fork server's preload list for the call's pool, where no
// server runs yet and the list does not name it (see above).
class ServerPreload {
  public:
    void add(py::handle method) {
        if (!fx::text_is(method, "forkserver")) return;
        py::object server = py::getattr(py::module_::import("multiprocessing.forkserver"), "_forkserver", py::none());
        if (server.is_none() || !py::hasattr(server, "_forkserver_pid") || !server.attr("_forkserver_pid").is_none())
            return;  // running, or not the server this code knows
        py::object found = py::getattr(server, "_preload_modules", py::none());
        if (!PyList_Check(found.ptr()) && !PyTuple_Check(found.ptr())) return;
        py::object name = fx::module_attr("__name__");
        if (fx::contains(found, name)) return;
        py::list wanted = fx::new_list(found);
        wanted.append(name);
        server.attr("set_forkserver_preload")(wanted);
        server_ = server;
        found_ = found;
    }
    // the caller's list again: the server started with ours keeps what it imported
    void restore() {
        if (server_) server_.attr("set_forkserver_preload")(found_);
    }

  private:
    py::object server_, found_;
};

// `raise exc_type(text) from cause`, with a host text as the message.
[[noreturn]] void raise_text_from(py::handle cause, PyObject *exc_type, py::handle text) {
    PyObject *exc = PyObject_CallOneArg(exc_type, text.ptr());
    if (!exc) throw py::error_already_set();
    PyException_SetCause(exc, cause.inc_ref().ptr());
    PyException_SetContext(exc, cause.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

// Whether `o` pickles with `dumps`.
bool pickles(py::handle dumps, py::handle o) {
    try {
        dumps(o);
        return true;
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        return false;
    }
}

// What of (transform, X) does not pickle: the array, an attribute of the
// transform, or the transform as a whole.
py::object unpicklable_part(py::handle dumps, py::handle self, py::handle X) {
    if (!pickles(dumps, X)) return py::str("the array X");
    py::object state = py::getattr(self, "__dict__", py::none());
    if (!state.is_none()) {
        for (py::handle pair : fx::snapshot(state.attr("items")())) {
            py::object value = fx::item(pair, 1);
            if (!pickles(dumps, value))
                return fx::cat("its attribute ", fx::text_repr(fx::item(pair, 0)), " (", fx::text_repr(value), ")");
        }
    }
    return py::str("the transform");
}

// pickle.dumps((self, X)), or a PicklingError naming what does not pickle,
// chained to the pickling error. With `buffers`, the arrays' memory goes there
// out of band.
py::object pickled_for_workers(py::handle self, py::handle X, py::handle method, py::list *buffers) {
    py::object pickle = py::module_::import("pickle");
    py::object dumps = pickle.attr("dumps");
    try {
        py::tuple payload = py::make_tuple(self, X);
        if (buffers)
            return dumps(payload, py::arg("protocol") = 5, py::arg("buffer_callback") = buffers->attr("append"));
        return dumps(payload, py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        py::object cause = fx::caught(e);
        py::object part = unpicklable_part(dumps, self, X);
        py::object text = fx::cat(
            py::type::handle_of(self).attr("__name__"), " ", fx::text_repr(py::getattr(self, "name", py::none())),
            " cannot be sent to its process pool's workers (start method ", fx::text_repr(method), "): ", part,
            " does not pickle (", py::type::handle_of(cause).attr("__name__"), ": ", cause,
            "). Give the transform module-level functions and classes, switch its transform graph's "
            "multiprocessing off, or choose the 'fork' start method with multiprocessing.set_start_method.");
        raise_text_from(cause, pickle.attr("PicklingError").ptr(), text);
    }
}

// ---------------------------------------------------------------- the work's reports
//
// Each task runs under the caller's numpy error state, and what its work
// reports is recorded in the worker and made again in the caller, candidate by
// candidate, after the call: warnings through the caller's own filters, and
// numpy's reports to a callback or log object (np.seterrcall) through the
// caller's object, where its effects are seen; a 'raise' category raises in
// the worker, and the pool hands that error on. So the caller sees what the
// sequential path shows, with and without a pool.

// numpy's error categories as np.errstate names them, and as its reports do,
// in the order numpy reports them.
constexpr std::pair<const char *, const char *> kErrCategories[] = {
    {"divide", "divide by zero"}, {"over", "overflow"}, {"under", "underflow"}, {"invalid", "invalid value"}};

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
// category that does not pickle travels as its text, a UserWarning.
py::tuple travelling_reports(py::handle log) {
    py::tuple items = fx::snapshot(log);
    if (items.empty()) return items;
    py::object here = py::module_::import("sys").attr("_getframe")().attr("f_code").attr("co_filename");
    py::object dumps = py::module_::import("pickle").attr("dumps");
    py::list out;
    for (py::handle item : items) {
        if (PyTuple_Check(item.ptr())) {
            out.append(item);
            continue;
        }
        py::object message = item.attr("message"), category = item.attr("category"), filename = item.attr("filename");
        if (!pickles(dumps, py::make_tuple(message, category))) {
            message = fx::text(message);
            if (!pickles(dumps, category)) category = py::reinterpret_borrow<py::object>(PyExc_UserWarning);
        }
        out.append(py::make_tuple("warn", message, category, filename, item.attr("lineno"),
                                  fx::pybool(fx::compare(filename, here, Py_EQ))));
    }
    return py::tuple(out);
}

// A failing task's reports ride on its error, under this attribute, to be taken
// off in the caller (an error that takes no attributes goes without them).
constexpr const char *kReportsAttribute = "_fenrix_pool_reports";

// The reports of a task's candidates before the failing one (`before`, their
// results) and the failing one's own (`log`) put on its error.
void attach_reports(py::error_already_set &e, const py::list &before, py::handle log) {
    py::list reports;
    for (py::handle r : fx::snapshot(before))
        for (py::handle report : fx::snapshot(fx::item(r, fx::length(r) - 1))) reports.append(report);
    for (py::handle report : travelling_reports(log)) reports.append(report);
    if (reports.empty()) return;
    if (PyObject_SetAttrString(e.value().ptr(), kReportsAttribute, py::tuple(reports).ptr()) < 0) PyErr_Clear();
}

py::object reports_of_failure(py::error_already_set &e) {
    py::object error = e.value();
    py::object state = py::getattr(error, "__dict__", py::none());
    if (!PyDict_Check(state.ptr())) return py::tuple();
    return state.attr("pop")(kReportsAttribute, py::tuple());
}

// The workers' reports made in the caller, candidate by candidate (see above):
// a warning at the caller's frame where the task's frame issued it, else at the
// file and line recorded, under the registry and name of the caller's module of
// that file (so that "default", "module" and module filters act as they do on
// the sequential path's warning); numpy's reports through the caller's callback
// or log object, or printed to stderr as numpy prints them.
class Replay {
  public:
    Replay(py::dict modes, py::object errcall)
        : modes_(std::move(modes)), errcall_(std::move(errcall)), warnings_(py::module_::import("warnings")) {}

    void candidate(py::handle reports) {
        for (py::handle r : fx::snapshot(reports)) {
            py::object kind = fx::item(r, 0);
            if (fx::text_is(kind, "warn")) warn(r);
            else if (fx::text_is(kind, "call")) errcall_(fx::item(r, 1), fx::item(r, 2));
            else if (fx::text_is(kind, "write")) write(fx::item(r, 1));
        }
    }

  private:
    void warn(py::handle r) {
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

    // numpy's "Warning: <errtype> encountered in <ufunc>\n", to the log object
    // or stderr as the category's mode in the caller says
    void write(py::handle text) {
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

    // The caller's module whose file is `filename`, or None; the modules' files
    // are read once, from their namespaces (no module __getattr__ runs).
    py::object module_of(py::handle filename) {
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

    py::dict modes_;
    py::object errcall_, warnings_;
    py::object by_file_;
};

// ---------------------------------------------------------------- a worker that ends
//
// Pool.map waits forever for the tasks of a worker that ended (a column
// function calling os._exit, a crash in native code, the out-of-memory killer).
// The call waits on its result a short while at a time and looks at the
// sentinels of every worker the pool started: a worker of a pool without
// maxtasksperchild never ends on its own before the pool does, so any end is a
// death, also in the initializer (where the pool would start workers again and
// again). The call then fails, naming the transform and how the worker ended.

constexpr double kPollSeconds = 0.05;      // how long the call waits on its result between looks
constexpr double kSendGraceSeconds = 1.0;  // the longest a live worker takes to finish sending a result

// Every worker process of the call's pool: the first ones, and any it started
// again since.
class Workers {
  public:
    explicit Workers(py::handle pool) : pool_(pool) { look(); }

    // A worker whose sentinel is ready (it ended), or None. Its exit code is read
    // only once the pool's threads are stopped: under forkserver the code comes
    // through the sentinel, and two readers would each take part of it.
    py::object ended() {
        py::tuple workers = all();
        py::list sentinels;
        for (py::handle w : workers) sentinels.append(w.attr("sentinel"));
        py::object ready = py::module_::import("multiprocessing.connection").attr("wait")(sentinels, 0);
        for (size_t i = 0; i < workers.size(); ++i)
            if (fx::contains(ready, sentinels[i])) return workers[i];
        return py::none();
    }

    py::tuple all() {
        look();
        return fx::snapshot(seen_);
    }

    bool stopped = false;  // the workers were stopped before the pool's terminate

  private:
    void look() {
        for (py::handle w : fx::snapshot(pool_.attr("_pool"))) {
            bool known = false;
            for (py::handle s : seen_) known = known || s.is(w);  // identities only: no host code runs
            if (!known) seen_.append(w);
        }
    }

    py::handle pool_;
    py::list seen_;
};

// A lock of the pool's queues made free: ours released, or a dead worker's
// (every worker has ended by now, so a lock that is not free is a dead one's).
void free_lock(py::handle lock, bool ours) {
    if (lock.is_none()) return;
    if (!ours) lock.attr("acquire")(false);
    lock.attr("release")();
}

// A worker killed while it reads a task can leave the rest of the message in
// the task pipe, and terminate's own drain of the pipe would unpickle what
// follows as a message (an EOFError, or a wait for bytes that never come).
// With every worker dead, the bytes are thrown away unread until the pool's
// task thread has ended (it ends once the worker thread has, after sending
// each worker a last None; `tasks_end` tells that the worker thread has ended),
// and then the rest: terminate finds the pipe empty.
void drop_tasks(py::handle pool, bool tasks_end) {
    py::object reader = py::getattr(py::getattr(pool, "_inqueue", py::none()), "_reader", py::none());
    if (reader.is_none()) return;
    py::object tasks = py::getattr(pool, "_task_handler", py::none());
    py::object read = py::module_::import("os").attr("read");
    py::object fd = reader.attr("fileno")();
    auto drop = [&] {
        // the caller holds the pipe's write end: it is never at its end
        while (fx::truthy(reader.attr("poll")(0)))
            if (fx::length(read(fd, 1 << 16)) == 0) return;
    };
    while (tasks_end && !tasks.is_none() && fx::truthy(tasks.attr("is_alive")())) {
        drop();
        tasks.attr("join")(kPollSeconds);
    }
    drop();
}

// The workers of a call that stops before its work is done (a worker ended, a
// candidate failed, an interrupt): the pool stops starting workers, they are
// killed, and the locks a dead worker may hold are freed, so that terminate
// cannot wait for them forever. An idle worker waits for its next task holding
// the task queue's read lock; a worker sending a result holds the result
// queue's write lock, and one killed then would leave part of a message in the
// pipe and the lock taken: the workers are killed while the caller holds it.
// (Pool.terminate kills workers that may be sending, and then waits for its
// task thread, which waits for that lock.) A worker killed while reading a
// task is met by drop_tasks.
void stop_workers(py::handle pool, Workers &workers) {
    if (workers.stopped) return;
    workers.stopped = true;
    py::object handler = py::getattr(pool, "_worker_handler", py::none());
    if (!handler.is_none()) {
        handler.attr("_state") = py::module_::import("multiprocessing.pool").attr("TERMINATE");
        pool.attr("_change_notifier").attr("put")(py::none());
        handler.attr("join")();
    }
    py::tuple all = workers.all();
    py::object wlock = py::getattr(py::getattr(pool, "_outqueue", py::none()), "_wlock", py::none());
    const bool held = !wlock.is_none() && fx::truthy(wlock.attr("acquire")(true, kSendGraceSeconds));
    for (py::handle w : all)
        if (w.attr("exitcode").is_none()) w.attr("kill")();
    for (py::handle w : all) w.attr("join")();
    free_lock(wlock, held);
    free_lock(py::getattr(py::getattr(pool, "_inqueue", py::none()), "_rlock", py::none()), false);
    drop_tasks(pool, !handler.is_none());
}

// "ended with exit code 3", "was killed by SIGKILL"
py::str how_it_ended(py::handle worker) {
    py::object code = worker.attr("exitcode");
    if (code.is_none()) return py::str("ended");
    const Py_ssize_t c = fx::index(code);
    if (c >= 0) return fx::cat("ended with exit code ", code);
    try {
        return fx::cat("was killed by ", py::module_::import("signal").attr("Signals")(-c).attr("name"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return fx::cat("was killed by signal ", py::int_(-c));
    }
}

// The call's results as its pool gives them, in candidate order. A candidate
// that fails raises its error once the reports of the candidates before it and
// its own are made, as the sequential path stops there; a worker that ends
// fails the call.
py::list collect(py::handle self, py::handle method, py::handle pool, Workers &workers, const py::list &args,
                 Replay &replay) {
    // the candidates in chunks, as Pool.map cuts them; imap gives each chunk's
    // results in order, and takes a timeout
    const Py_ssize_t n = static_cast<Py_ssize_t>(args.size());
    const Py_ssize_t per_worker = 4 * std::max<Py_ssize_t>(fx::index(pool.attr("_processes")), 1);
    const Py_ssize_t size = (n + per_worker - 1) / per_worker;
    py::list chunks;
    for (Py_ssize_t i = 0; i < n; i += size) chunks.append(args[py::slice(i, std::min(i + size, n), 1)]);
    py::object results = pool.attr("imap")(fx::module_attr("_pool_task"), chunks);
    py::handle timeout = fx::once([] { return py::module_::import("multiprocessing").attr("TimeoutError"); });
    py::list raw;
    for (size_t got = 0; got < chunks.size();) {
        try {
            for (py::handle r : fx::snapshot(results.attr("next")(kPollSeconds))) raw.append(r);
            ++got;
            continue;
        } catch (py::error_already_set &e) {
            if (!e.matches(timeout)) {
                if (fx::is_exception_family(e)) {
                    for (py::handle r : fx::snapshot(raw)) replay.candidate(fx::item(r, fx::length(r) - 1));
                    replay.candidate(reports_of_failure(e));
                }
                throw;
            }
        }
        py::object dead = workers.ended();
        if (dead.is_none()) continue;
        stop_workers(pool, workers);
        fx::raise_with(PyExc_RuntimeError,
                       fx::cat(py::type::handle_of(self).attr("__name__"), " ",
                               fx::text_repr(py::getattr(self, "name", py::none())),
                               ": a worker of its process pool (start method ", fx::text_repr(method), ", pid ",
                               dead.attr("pid"), ") ", how_it_ended(dead),
                               " during the call; the pool's other workers were stopped. A column function that "
                               "ends its process (os._exit, a crash in native code), or a worker the system stops "
                               "(out of memory), ends the call."));
    }
    return raw;
}

// terminate and join, as leaving `with Pool(...)` does, then the pool's pipes
// and the workers' sentinels closed at once: a failed call's traceback holds
// the pool until the collector runs, and with it every descriptor it opened.
// A call whose work is done has idle workers only (unless one ended since).
void shut(py::handle pool, Workers &workers, bool done) {
    if (!done || !workers.ended().is_none()) stop_workers(pool, workers);
    pool.attr("terminate")();
    pool.attr("join")();
    for (const char *queue : {"_inqueue", "_outqueue", "_change_notifier"}) {
        py::object q = py::getattr(pool, queue, py::none());
        if (!q.is_none() && py::hasattr(q, "close")) q.attr("close")();
    }
    for (py::handle w : workers.all()) w.attr("close")();
}

// ---------------------------------------------------------------- a fork server that died
//
// A fork server whose loop ended (an EOFError in its descriptor exchange, where
// the caller ran out of descriptors mid-request) closes its listener and takes
// a while to exit; until it has, multiprocessing takes it for running, and
// every pool fails to connect. A call whose pool cannot reach the server (the
// connection refused, or closed mid-request) kills, reaps and forgets the
// server, and opens its pool once more with a new one.

// Answers whether there was a server to forget.
bool forget_server() {
    py::object server = py::getattr(py::module_::import("multiprocessing.forkserver"), "_forkserver", py::none());
    if (server.is_none() || !py::hasattr(server, "_forkserver_pid") || !py::hasattr(server, "_lock")) return false;
    bool forgot = false;
    fx::with_scope(server.attr("_lock"), [&] {
        py::object pid = server.attr("_forkserver_pid");
        if (pid.is_none()) return;
        py::object os = py::module_::import("os");
        auto quietly = [](PyObject *expected, auto &&step) {
            try {
                step();
            } catch (py::error_already_set &e) {
                if (!e.matches(expected)) throw;
            }
        };
        quietly(PyExc_ProcessLookupError, [&] { os.attr("kill")(pid, py::module_::import("signal").attr("SIGKILL")); });
        quietly(PyExc_ChildProcessError, [&] { os.attr("waitpid")(pid, 0); });
        py::object alive = py::getattr(server, "_forkserver_alive_fd", py::none());
        if (!alive.is_none()) quietly(PyExc_OSError, [&] { os.attr("close")(alive); });
        py::object address = py::getattr(server, "_forkserver_address", py::none());
        py::object abstract = py::module_::import("multiprocessing.util").attr("is_abstract_socket_namespace");
        if (!address.is_none() && !fx::truthy(abstract(address)))
            quietly(PyExc_OSError, [&] { os.attr("unlink")(address); });
        server.attr("_forkserver_alive_fd") = py::none();
        server.attr("_forkserver_address") = py::none();
        server.attr("_forkserver_pid") = py::none();
        forgot = true;
    });
    return forgot;
}

py::object open_pool(py::handle context, py::handle method, py::handle n_jobs, py::handle initializer,
                     py::handle initargs, ServerPreload &preload) {
    auto start = [&] {
        return context.attr("Pool")(n_jobs, py::arg("initializer") = initializer, py::arg("initargs") = initargs);
    };
    if (!fx::text_is(method, "forkserver")) return start();
    try {
        return start();
    } catch (py::error_already_set &e) {
        if (!(e.matches(PyExc_ConnectionError) || e.matches(PyExc_EOFError)) || !forget_server()) throw;
    }
    preload.add(method);  // the new server preloads the module too
    return start();
}

// The error state the caller sent (see worker_error_state), kept for the tasks.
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
}  // namespace

py::object pool_init(py::object transform, py::object X, py::object share, py::object errstate) {
    Py_XSETREF(worker_transform, transform.release().ptr());
    Py_XSETREF(worker_array, X.release().ptr());
    if (!share.is_none()) attach_share(share);
    keep_error_state(errstate);
    return py::none();
}

py::object pool_load(py::object payload, py::object errstate) {
    keep_error_state(errstate);
    try {
        const bool pickled = PyBytes_Check(payload.ptr());
        py::object loaded = pickled ? py::module_::import("pickle").attr("loads")(payload) : load_from_share(payload);
        pool_init(fx::item(loaded, 0), fx::item(loaded, 1), pickled ? py::none() : payload, errstate);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        Py_XSETREF(worker_load_error, fx::caught(e).release().ptr());
    }
    return py::none();
}

namespace {
// One candidate of a task, `before` the results of the task's candidates run before it.
py::object run_candidate(py::handle arg, const py::list &before) {
    py::object out;
    py::object reports = py::tuple();
    auto run = [&] { out = py::handle(worker_transform).attr("exec_tr")(arg, py::handle(worker_array)); };
    if (!worker_modes) {
        run();
    } else {
        py::object warnings = py::module_::import("warnings");
        fx::with_scope_as(warnings.attr("catch_warnings")(py::arg("record") = true), [&](const py::object &log) {
            warnings.attr("simplefilter")("always");
            py::dict settings;
            for (const auto &category : kErrCategories)
                settings[category.first] = fx::item(py::handle(worker_modes), py::str(category.first));
            if (worker_records) settings["call"] = report_recorder(log);
            try {
                fx::with_errstate(handles().numpy, settings, run);
            } catch (py::error_already_set &e) {
                if (fx::is_exception_family(e)) attach_reports(e, before, log);
                throw;
            }
            reports = travelling_reports(log);
        });
    }
    if (worker_next) {
        py::object placed = place_result(out, reports);
        if (!placed.is_none()) return placed;
    }
    return py::make_tuple(0, out, reports);
}
}  // namespace

py::object pool_task(py::object args) {
    if (worker_load_error) {
        py::handle err(worker_load_error);
        py::object text = fx::cat("a process pool worker could not load the transform sent to it (",
                                  py::type::handle_of(err).attr("__name__"), ": ", err,
                                  "); the classes and functions it holds must be importable by name in a new process");
        raise_text_from(err, PyExc_RuntimeError, text);
    }
    if (!worker_transform) fx::raise(PyExc_RuntimeError, "pool worker used before its initializer ran");
    py::list done;
    for (py::handle arg : fx::snapshot(args)) done.append(run_candidate(arg, done));
    return std::move(done);
}

py::list run_candidates(py::handle self, py::handle X, py::handle n_jobs, const py::list &args) {
    py::list results;
    if (!uses_pool(self)) {
        py::object exec_tr = self.attr("exec_tr");
        for (py::handle a : args) results.append(exec_tr(a, X));
        return results;
    }
    if (py::len(args) == 0) return results;  // nothing to compute: no pool to open
    py::object mp = fx::module_attr("multiprocessing");
    const bool unset = mp.attr("get_start_method")(py::arg("allow_none") = true).is_none();
    py::object method = start_method(mp);
    // the error state of the call, which its workers take (see above)
    py::dict modes = handles().np_geterr();
    py::object errcall = handles().numpy.attr("geterrcall")();
    py::tuple errstate = worker_error_state(modes, errcall);
    py::object share = open_share();
    ServerPreload preload;
    Replay replay(modes, errcall);
    py::list reports;
    fx::then_restore(
        [&] {
            std::uint64_t results_at = 0;
            py::object initializer, initargs;
            if (fx::text_is(method, "fork")) {
                if (!share.is_none()) results_at = lay_out(share, py::none(), py::list());
                initializer = fx::module_attr("_pool_init");
                initargs = py::make_tuple(self, X, share, errstate);
            } else if (!share.is_none()) {
                py::list buffers;
                py::object pickled = pickled_for_workers(self, X, method, &buffers);
                results_at = lay_out(share, pickled, buffers);
                initializer = fx::module_attr("_pool_load");
                initargs = py::make_tuple(share, errstate);
            } else {
                initializer = fx::module_attr("_pool_load");
                initargs = py::make_tuple(pickled_for_workers(self, X, method, nullptr), errstate);
            }
            preload.add(method);
            py::object pool = open_pool(mp.attr("get_context")(method), method, n_jobs, initializer, initargs, preload);
            Workers workers(pool);
            py::list raw;
            // the workers are stopped and the pool's pipes closed however the call ends
            bool done = false;
            fx::then_restore(
                [&] {
                    raw = collect(self, method, pool, workers, args, replay);
                    done = true;
                },
                [&] { shut(pool, workers, done); });
            results = results_of(raw, share, results_at, reports);
        },
        [&] {
            fx::then_restore(
                [&] {
                    preload.restore();
                    // starting a worker other than by fork fixes the process's start method
                    // to the platform's default (multiprocessing asks for it): a caller who
                    // chose none has chosen none after the call as well
                    if (unset) mp.attr("set_start_method")(py::none(), py::arg("force") = true);
                },
                [&] {
                    if (!share.is_none()) share.attr("close")();
                });
        });
    for (py::handle r : fx::snapshot(reports)) replay.candidate(r);
    return results;
}

// ---------------------------------------------------------------- one preallocated result

bool own_sequential_transform(py::handle self, py::handle cls, py::handle own_exec_tr) {
    if (!py::type::handle_of(self).is(cls)) return false;
    if (uses_pool(self)) return false;
    return py::object(cls.attr(handles().text.exec_tr)).is(own_exec_tr);
}

bool column_index(PyObject *v, Py_ssize_t width, Py_ssize_t &out) {
    if (!PyLong_CheckExact(v)) return false;
    out = PyLong_AsSsize_t(v);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return out >= 0 && out < width;
}

bool report_as_numpy(const py::dict &state, const std::vector<int> &column_flags, py::handle ufunc) {
    int raised = 0;
    for (int f : column_flags) raised |= f;
    if (!raised) return true;
    int warned = 0;
    for (int c = 0; c < 4; ++c) {
        if (!(raised & (1 << c))) continue;
        py::object mode = state[kErrCategories[c].first];
        if (fx::text_is(mode, "warn")) warned |= 1 << c;
        else if (!fx::text_is(mode, "ignore")) return false;  // raise, call, print, log: the plain way
    }
    if (!warned) return true;
    const std::string name = fx::utf8(fx::text(ufunc.attr("__name__")));
    for (int f : column_flags)
        for (int c = 0; c < 4; ++c)
            if (f & warned & (1 << c)) {
                const std::string text = std::string(kErrCategories[c].second) + " encountered in " + name;
                if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
            }
    return true;
}

}  // namespace kv

void register_pool(py::module_ &m) {
    fx::def_function(m, "_pool_init", &kv::pool_init, py::arg("transform"), py::arg("X"), py::arg("share") = py::none(),
                     py::arg("errstate") = py::none());
    fx::def_function(m, "_pool_load", &kv::pool_load, py::arg("payload"), py::arg("errstate") = py::none());
    fx::def_function(m, "_pool_task", &kv::pool_task, py::arg("args"));
}
