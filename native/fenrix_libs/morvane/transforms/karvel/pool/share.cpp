// fenrix_libs.morvane.transforms.karvel -- the process pool's shared memory file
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
// through the pool. A file of its own: the layout is read and written only here.
#include "pool.hpp"

#include <algorithm>
#include <cerrno>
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
// The shared file's first bytes. The pids of the workers that have loaded
// their work follow (kLoadedSlots of them), then the payload's buffers are
// listed at table_at, a (place, length) pair each; the results begin at a page
// boundary after it.
struct ShareHeader {
    std::uint64_t next;        // the place of the next result: taken atomically by the workers
    std::uint64_t results_at;  // where the results begin
    std::uint64_t table_at, nbuf;
    std::uint64_t pickle_at, pickle_len;
    std::uint64_t loaded;  // the workers that have noted their pid: taken atomically
};
constexpr std::uint64_t kLoadedSlots = 512;  // more than a pool has workers
constexpr std::uint64_t kSlotsAt = 64;       // after the header, within the first page
static_assert(sizeof(ShareHeader) <= kSlotsAt, "the header runs into the loaded workers' pids");
constexpr std::uint64_t kAlign = 64;              // each buffer's start: numpy's alignment, a cache line
constexpr std::uint64_t kInlineBytes = 64 * 1024;  // a pipe's buffer: smaller results travel through it

std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

PyObject *worker_share = nullptr;         // the call's shared file, where there is one
ShareHeader *worker_header = nullptr;     // its first page, mapped shared
std::uint64_t *worker_next = nullptr;     // the header's counter of results, where results go into the file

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

}  // namespace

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
    h.table_at = round_up(kSlotsAt + 4 * kLoadedSlots, kAlign);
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

namespace {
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
}  // namespace

// The worker's side of the file: the header's counter, mapped shared. Where it
// cannot be mapped, the worker's results go through the pool.
void attach_share(py::object share) {
#if defined(__linux__)
    void *page = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_SHARED, share_fd(share), 0);
    if (page == MAP_FAILED) return;
    worker_header = static_cast<ShareHeader *>(page);
    worker_next = &worker_header->next;
    Py_XSETREF(worker_share, share.release().ptr());
#endif
}

// The worker's pid in the next free place after the header: the caller tells
// a worker that ended before it loaded its work (its start failed) from one
// that ended in it.
void note_loaded() {
#if defined(__linux__)
    if (!worker_header) return;
    const std::uint64_t slot = __atomic_fetch_add(&worker_header->loaded, 1, __ATOMIC_RELAXED);
    if (slot >= kLoadedSlots) return;
    auto *slots = reinterpret_cast<std::uint32_t *>(reinterpret_cast<char *>(worker_header) + kSlotsAt);
    __atomic_store_n(&slots[slot], static_cast<std::uint32_t>(::getpid()), __ATOMIC_RELEASE);
#endif
}

int loaded_work(py::handle share, long pid) {
#if defined(__linux__)
    if (share.is_none()) return -1;
    const int fd = share_fd(share);
    ShareHeader h;
    read_at(fd, &h, sizeof h, 0);
    std::uint32_t slots[kLoadedSlots];
    read_at(fd, slots, sizeof slots, kSlotsAt);
    const std::uint64_t n = std::min<std::uint64_t>(h.loaded, kLoadedSlots);
    for (std::uint64_t i = 0; i < n; ++i)
        if (static_cast<long>(slots[i]) == pid) return 1;
    return h.loaded > kLoadedSlots ? -1 : 0;
#else
    (void)share, (void)pid;
    return -1;
#endif
}

void close_share(py::handle share) { close_connection(share); }

bool results_placed() { return worker_next != nullptr; }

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

namespace {
#if defined(__linux__)
// `o` pickled with its buffers out of band, the buffers written into the file
// at places taken from the counter: (its pickle, the buffers' places and
// lengths), or None where they come to less than a pipe's buffer.
py::object place(py::handle o) {
    py::object pickle = py::module_::import("pickle");
    py::list buffers;
    py::object meta =
        pickle.attr("dumps")(o, py::arg("protocol") = 5, py::arg("buffer_callback") = buffers.attr("append"));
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
    return py::make_tuple(meta, py::tuple(places));
}
#endif

// The buffers of a placed object: slices of `view`, which maps the file from
// `results_at` on, `size` bytes of it in all.
py::list placed_buffers(py::handle view, py::handle places_obj, std::uint64_t results_at, std::uint64_t size) {
    py::tuple places = fx::snapshot(places_obj);
    py::list buffers;
    for (size_t i = 0; i + 1 < places.size(); i += 2) {
        const Py_ssize_t at_ = fx::index(places[i]), n_ = fx::index(places[i + 1]);
        const std::uint64_t at = static_cast<std::uint64_t>(at_), n = static_cast<std::uint64_t>(n_);
        if (at_ < 0 || n_ < 0 || at < results_at || at > size || n > size - at)
            fx::raise(PyExc_RuntimeError, "a process pool worker's result is missing from the shared file");
        buffers.append(view_slice(view, at - results_at, at - results_at + n));
    }
    return buffers;
}
}  // namespace

// A worker's result written into the shared file: (1, its pickle, its buffers'
// places and lengths); None when it goes through the pool instead (small, or
// not to be written: the pool then sends it, or names why it cannot).
py::object place_result(py::handle out, py::handle reports) {
#if defined(__linux__)
    try {
        py::object placed = place(out);
        if (placed.is_none()) return placed;
        return py::make_tuple(1, fx::item(placed, 0), fx::item(placed, 1), reports);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        return py::none();
    }
#else
    return py::none();
#endif
}

// A task's failure whose errors' pickles are large (an error may hold hundreds
// of megabytes) written into the shared file, each pickle a buffer out of band:
// (3, its pickle, the buffers' places and lengths); None where it goes through
// the pool as it is (small, no file, or not to be written). So the error is
// copied once into the file and read where it lies, not pickled again by
// multiprocessing and carried through a pipe.
py::object place_failure(py::handle failure) {
#if defined(__linux__)
    if (!results_placed()) return py::none();
    try {
        py::object buffer = py::module_::import("pickle").attr("PickleBuffer");
        py::list chain;
        bool large = false;
        for (py::handle node : fx::snapshot(fx::item(failure, 3))) {
            py::object pickled = fx::item(node, 0);
            if (PyBytes_Check(pickled.ptr()) && static_cast<std::uint64_t>(PyBytes_GET_SIZE(pickled.ptr())) >= kInlineBytes) {
                large = true;
                py::list rebuilt = fx::new_list(node);
                rebuilt[0] = buffer(pickled);
                chain.append(py::tuple(rebuilt));
            } else {
                chain.append(node);
            }
        }
        if (!large) return py::none();
        py::list rebuilt = fx::new_list(failure);
        rebuilt[3] = py::tuple(chain);
        py::object placed = place(py::tuple(rebuilt));
        if (placed.is_none()) return placed;
        return py::make_tuple(3, fx::item(placed, 0), fx::item(placed, 1));
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        return py::none();
    }
#else
    (void)failure;
    return py::none();
#endif
}

// In the caller: a failure the worker placed in the shared file (place_failure),
// as it was sent, each error's pickle a view of the file.
py::object placed_failure(py::handle self, py::handle sent, py::handle share, std::uint64_t results_at) {
#if defined(__linux__)
    if (share.is_none()) fx::raise(PyExc_RuntimeError, "a process pool worker's result is missing from the shared file");
    const int fd = share_fd(share);
    const std::uint64_t size = file_size(fd);
    if (size <= results_at) fx::raise(PyExc_RuntimeError, "a process pool worker's result is missing from the shared file");
    py::object view = map_private(fd, results_at, size - results_at);
    return load_sent(self, fx::item(sent, 1), placed_buffers(view, fx::item(sent, 2), results_at, size));
#else
    (void)share, (void)results_at;
    fx::raise(PyExc_RuntimeError, "a process pool worker's result is missing from the shared file");
#endif
}

// The results of pool_task in the caller: each sent one as it is, each placed
// one loaded from the shared file (mapped once); what each task's work reported
// goes to `reports`, in the same order.
py::list results_of(py::handle self, py::handle raw, py::handle share, std::uint64_t results_at, py::list &reports) {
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
        out.append(load_sent(self, fx::item(r, 1), placed_buffers(view, fx::item(r, 2), results_at, size)));
#else
        fx::raise(PyExc_RuntimeError, "a process pool worker's result is missing from the shared file");
#endif
    }
    return out;
}


}  // namespace kv
