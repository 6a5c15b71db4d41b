// fenrix_libs.morvane.transforms.karvel -- the process pool's rooms and what they share
//
// run_candidates.cpp runs a call's candidates in turn or in a process pool; the
// pool's other concerns each have a file, declared here by file:
//   settings.cpp  the caller's settings a call borrows for its time (SIGINT,
//                 the start method) and gives back, also to a child forked meanwhile
//   crossing.cpp  what a task sends from its worker, and how the caller takes
//                 it: results, and a candidate's error as it is
//   share.cpp     the call's memory file, which carries the work and large results
//   reports.cpp   the work's warnings and numpy's reports, recorded in the
//                 workers and made again in the caller
//   held.cpp      the pool's processes, held through pidfds
//   workers.cpp   the watch over the workers: one that ends fails the call
//   ending.cpp    the end of a call's pool, however the call ends: its workers
//                 stopped, its threads ended, its pipes closed; a pool stopped
//                 by force, finished by a later call
//   server.cpp    the fork server: started with the package, held, replaced
//                 when it ended or no longer serves
#pragma once
#include "../karvel.hpp"

#include <csignal>
#include <cstdint>
#include <functional>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace kv {

class Replay;

// ================================================================ run_candidates.cpp

// Whether `o` pickles with `dumps`. Only an object that does not pickle counts:
// any other error while pickling (a MemoryError, an interrupt) is raised.
bool pickles(py::handle dumps, py::handle o);
// Whether an error raised while pickling says that the object does not pickle.
bool does_not_pickle(const py::error_already_set &e);
// "UX1 'log'": the transform as the pool's errors name it.
py::object pool_label(py::handle self);

// The first error of steps that must each be taken however the ones before
// ended: any call into Python may raise (an interrupt lands anywhere, memory
// runs out), and the call still ends with nothing of its pool left. The first
// error is the call's; the steps after it run on, and it is raised at the end.
// An interrupt (outside the Exception family) is never dropped for an error: it
// is the call's, the error its context, as a `finally` clause would have it.
class FirstError {
  public:
    // step(); whether it ran to its end (an error it raised is kept)
    // (A C++ exception, pybind11's among them, counts as the Python error
    // pybind11 would raise for it.)
    template <typename Step>
    bool run(Step &&step) {
        try {
            step();
            return true;
        } catch (py::error_already_set &e) {
            keep(std::move(e));
        } catch (py::builtin_exception &e) {
            e.set_error();
            keep(py::error_already_set());
        } catch (std::bad_alloc &) {
            PyErr_NoMemory();
            keep(py::error_already_set());
        } catch (std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            keep(py::error_already_set());
        }
        return false;
    }
    // step() taken again after an error until it ends, a few times at most: a
    // step that must be complete before the next one is safe
    template <typename Step>
    bool complete(Step &&step) {
        for (int i = 0; i < kTries; ++i)
            if (run(step)) return true;
        return false;
    }
    bool failed() const { return first_.has_value(); }
    // whether the first error is an interrupt (outside the Exception family)
    bool interrupted() const { return first_ && !fx::is_exception_family(*first_); }
    // the first error raised, where there was one
    void raise() {
        if (!first_) return;
        py::error_already_set e = std::move(*first_);
        first_.reset();
        throw e;
    }

  private:
    void keep(py::error_already_set &&e) {
        if (!first_) {
            first_.emplace(std::move(e));
        } else if (fx::is_exception_family(*first_) && !fx::is_exception_family(e)) {
            PyObject *value = e.value().ptr();
            PyObject *context = PyException_GetContext(value);
            if (context) Py_DECREF(context);
            else PyException_SetContext(value, fx::caught(*first_).release().ptr());
            first_.emplace(std::move(e));
        }
    }

    static constexpr int kTries = 3;
    std::optional<py::error_already_set> first_;
};

// ================================================================ settings.cpp
// The caller's settings a call borrows for its time.

// The start method of a call's pool, and whether the caller set none: the
// caller's; where none is set and the platform's default is fork, forkserver
// (as Python 3.14 chooses), or spawn where the system offers no pidfds.
std::pair<py::object, bool> start_method(py::handle mp);
// Calls with a pool in flight in this process, from any thread.
int calls_in_flight();

// What one call borrows: it is counted (and its finding no method set), SIGINT
// is deferred in the main thread while its pool lives, and at its end the
// method it fixed is unset again and the caller's handler is back. A handler
// the caller's code installs meanwhile is the caller's from then on.
class BorrowedSettings {
  public:
    BorrowedSettings(py::object mp, bool unset);
    BorrowedSettings(const BorrowedSettings &) = delete;
    BorrowedSettings &operator=(const BorrowedSettings &) = delete;

    void begin();
    // at a safe point: the caller's handler run for a SIGINT recorded meanwhile
    // (Python's default raises KeyboardInterrupt)
    void raise_pending();
    // each step taken however the others end (their errors to `errors`), then
    // the caller's handler run for a SIGINT recorded and not yet raised
    void end(FirstError &errors);

  private:
    void adopt();
    py::object mp_;
    bool unset_;
    bool counted_ = false, defers_ = false;
};

// Whether a SIGINT is recorded and not yet run, the caller being the main
// thread's call that defers it: a wait of the call's end is then cut short.
bool interrupt_recorded();

// SIGINT blocked in the calling thread for the scope of a pool's start, which
// the processes it starts (and the pool's threads, which start any later
// ones) inherit: none of them takes the signal before its initializer sets
// what it does with it. The thread's mask is as it was once the scope ends,
// and a SIGINT that arrived meanwhile reaches the caller then.
class StartWithoutInterrupts {
  public:
    explicit StartWithoutInterrupts(py::handle method);
    ~StartWithoutInterrupts();
    StartWithoutInterrupts(const StartWithoutInterrupts &) = delete;
    StartWithoutInterrupts &operator=(const StartWithoutInterrupts &) = delete;

  private:
#if defined(__unix__) || defined(__APPLE__)
    sigset_t old_;
#endif
    bool blocked_ = false, was_ = false;
};
// What the workers do with SIGINT: the caller's SIG_IGN or SIG_DFL (as ints),
// or None where the caller's handler decides (the workers then take none).
py::object caller_interrupts();
// In a worker loading its work: SIGINT taken as `caller` says, and unblocked.
void take_no_interrupts(py::handle caller);

// The handler that defers SIGINT (the module's `_pool_interrupted`).
py::object pool_interrupted(py::object signum, py::object frame);
// The at-fork hook (the module's `_pool_forked`): in a child just forked, what
// the parent's calls in flight borrowed is given back.
py::object pool_forked();

// ================================================================ crossing.cpp
// What a task sends from its worker: each part pickled there, so that
// multiprocessing's threads carry bytes alone, and loaded by the call.

// In a worker: a candidate's entry as it is sent (its pickle).
py::object sent_entry(py::handle entry);
// In a worker: the task's sent outcome, every candidate's entry sent.
py::object task_sent(const py::list &sent);
// In a worker: the task's sent outcome where a candidate failed: its error
// (`raised`), or its result that does not pickle (e, the pickling error).
// `before`: the entries of the task's candidates before it.
py::object task_failed(py::error_already_set &e, const py::list &before, bool raised);
// In a worker whose transform did not load (the error its loading raised): a
// task's sent outcome, that error, which the caller raises naming the transform.
py::object task_unloaded(py::handle error);
// Whether a task's sent outcome is a failure (the call stops there).
bool task_failure(py::handle sent);
// In the caller: a task's sent outcome taken: its entries loaded onto `raw`;
// a failure raised, once the reports of `raw` and its own are made (one the
// worker placed in the call's shared file read there).
void take_task(py::handle self, py::handle method, py::handle sent, py::list &raw, Replay &replay, py::handle share,
               std::uint64_t results_at);
// In the caller: pickle.loads(blob, buffers), or a RuntimeError naming the
// transform where it does not load.
py::object load_sent(py::handle self, py::handle blob, py::handle buffers);

// ================================================================ share.cpp
// The call's shared file (an anonymous memory file, where the platform has one).

// A new shared file, held by a Connection (whose pickling carries the
// descriptor to a worker started by forkserver or spawn), or None where the
// platform has no memory file.
py::object open_share();
// The shared file closed, whatever closing its Connection would raise.
void close_share(py::handle share);
// Writes the header, the payload's pickle and its buffers (None and none under
// fork) and answers where the results begin.
std::uint64_t lay_out(py::handle share, py::handle pickled, const py::list &buffers);
// In a worker: the header's counter mapped, so that large results go into the
// file (results_placed() tells whether it could be).
void attach_share(py::object share);
bool results_placed();
// In a worker whose file is attached: its pid noted as one that has loaded its work.
void note_loaded();
// In the caller: whether the worker `pid` had loaded its work (1), had not (0),
// or cannot be told (-1: no shared file, or more workers than places to note them).
int loaded_work(py::handle share, long pid);
// In a worker: (transform, X) as the caller laid them out in the file.
py::object load_from_share(py::handle share);
// In a worker: a result written into the file, (1, its pickle, its buffers'
// places and lengths, reports), or None when it goes through the pool instead.
py::object place_result(py::handle out, py::handle reports);
// In a worker: a task's failure written into the file where its errors'
// pickles are large, (3, its pickle, its buffers' places and lengths), or None
// when it goes through the pool as it is.
py::object place_failure(py::handle failure);
// In the caller: a failure placed in the file, as the worker sent it.
py::object placed_failure(py::handle self, py::handle sent, py::handle share, std::uint64_t results_at);
// In the caller: the results of the tasks (each as it was sent, or loaded from
// the file), and what each task's work reported appended to `reports`.
py::list results_of(py::handle self, py::handle raw, py::handle share, std::uint64_t results_at, py::list &reports);

// ================================================================ reports.cpp
// The work's reports: each task runs under the caller's numpy error state and
// warning filters, and what its work reports is recorded in the worker and
// made again in the caller.

// numpy's error categories as np.errstate names them, and as its reports do,
// in the order numpy reports them.
inline constexpr std::pair<const char *, const char *> kErrCategories[] = {
    {"divide", "divide by zero"}, {"over", "overflow"}, {"under", "underflow"}, {"invalid", "invalid value"}};

// The error state the workers run each task under, as (modes, recorded, the
// caller's warning filters: each pickled where the workers are not forked, the
// caller's frames: module name, file name, line and code names of each,
// innermost first). Called under the caller's frame.
py::tuple worker_error_state(const py::dict &modes, py::handle errcall, bool pickled);
// In a worker: the error state the caller sent (or None), kept for the tasks.
void keep_error_state(py::handle errstate);
// In a worker: runs `work` under the kept error state and answers what it
// reported (a tuple, empty where the caller sent no state). A failing
// candidate's error carries its reports, to be taken off by reports_of_failure.
py::object run_reported(const std::function<void()> &work);
// In a worker: task(a, b) under frames that stand for the caller's, as the
// sequential path runs it under the caller's own (where the caller sent them).
py::object run_under_caller(py::handle task, py::handle a, py::handle b);
// In a worker: the error's traceback without those frames, as the work ran.
void drop_caller_frames(py::handle error);
// In a worker: the reports a failing candidate's error carried (taken off it).
py::object reports_of_failure(py::error_already_set &e);

// The workers' reports made in the caller, candidate by candidate.
class Replay {
  public:
    Replay(py::dict modes, py::object errcall);
    void candidate(py::handle reports);

  private:
    void warn(py::handle r);
    void write(py::handle text);
    void filters_changed();
    py::object module_named(py::handle name);
    py::object module_of(py::handle filename);

    py::dict modes_;
    py::object errcall_, warnings_;
    py::list frames_;  // the caller's frames, innermost first, as the workers stand them
    py::object by_file_, by_name_;
};

// ================================================================ held.cpp
// The pool's processes, held through pidfds.

constexpr int kEndWaitMs = 10000;  // the longest a killed process's end is waited for
// the longest a dying fork server's end is waited for once its sentinels closed
// (a worker that exited with 255 itself costs its call that long)
constexpr int kServerEndGraceMs = 1000;

// A process held through a pidfd: signalled, watched and reaped with no reused
// pid to fear. Shared by whoever watches it; the pidfd closes with the last.
class Held {
  public:
    // pid's process held from now on, or nullptr with `error` (an errno) where
    // no pidfd can be had. The caller knows the pid to be the process meant.
    static std::shared_ptr<Held> open(long pid, int &error);
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    long pid() const { return pid_; }
    // Whether this process opened the pidfd. A forked child has a copy of its
    // parent's, which it neither reads, signals nor closes (the child may have
    // closed that number and opened its own files on it).
    bool own() const;
    bool ended() const;
    // Whether it ended within `ms` (the GIL released meanwhile).
    bool wait_end(int ms) const;
    // SIGKILL, unless it ended; whether it was sent (or the process had ended).
    bool kill() const;
    // Whether it is this process's child, not reaped yet (running, or ended).
    bool is_child() const;
    // Its end taken, where it is this process's ended child.
    void reap() const;

  private:
    friend bool pidfds_offered();
    Held(int fd, long pid, long owner) : fd_(fd), pid_(pid), owner_(owner) {}
    int fd_;
    long pid_, owner_;
};

// Whether the system offers pidfds (Linux 5.3 and later, where no filter withholds them).
bool pidfds_offered();
// SIGKILL to pid where it is checked to be a running child of this process
// whose pid cannot be handed on before this process reaps it; answers whether
// it was sent.
bool kill_own_child(long pid);
// Whether this process's child pid ended (or is no child of it any more).
bool own_child_ended(long pid);
// Whether pid is this process's child, not reaped yet (running, or ended).
bool own_child(long pid);
// Whether this process's own child pid ends within `ms` (the GIL released).
bool own_child_ends(long pid, int ms);
// This process's own child pid reaped once it has ended, waited for up to `ms`
// (the GIL released); nothing where the system reaps children itself.
void reap_own_child(long pid, int ms);
// Whether the system reaps this process's children as they end (SIGCHLD
// ignored, or SA_NOCLDWAIT): a child's pid may then name another process as
// soon as the child has ended.
bool children_reaped_by_system();
// Whether pid's command line is multiprocessing's fork server's.
bool runs_fork_server(long pid);
// pid's parent as /proc tells it, or 0 (read while pid may end: check after).
long parent_of(long pid);
// In a worker a fork server started: the worker ends with its server. A worker
// whose server ended before the call could hold it (one forked as the server
// was killed, whose pid never reached the caller) would otherwise run on for
// good, an orphan holding the call's pipes and memory file; the call fails
// when its server ends in any case.
void end_with_server();

// ================================================================ workers.cpp
// The watch over a call's workers.

constexpr double kPollSeconds = 0.05;  // how long the call waits on its result between looks
// The bounds of the waits of a call's end. Where nothing is stuck, a pool thread
// ends within milliseconds of the word to end (its pipes emptied, the locks a
// dead worker held freed), and a killed worker's end is read as fast; the pool's
// worker thread may be starting a fork server in place of one that ended (a
// second; ten on a loaded machine under the sanitizers). A wait that passes its
// bound stops the pool by force. Once an interrupt is the call's, what is left
// of every wait is cut to kInterruptedEndSeconds: Ctrl-C reaches the caller
// within a second.
constexpr double kEndWaitSeconds = 5.0;
constexpr double kWorkerThreadEndSeconds = 60.0;
constexpr double kInterruptedEndSeconds = 0.8;

// The pool's own threads: the attribute that holds each, the name the errors
// give it, and how long a wait of the call's end gives it to end.
struct PoolThread {
    const char *attr;
    const char *name;
    double end_seconds;
};
inline constexpr PoolThread kPoolThreads[] = {{"_worker_handler", "worker", kWorkerThreadEndSeconds},
                                              {"_task_handler", "task", kEndWaitSeconds},
                                              {"_result_handler", "result", kEndWaitSeconds}};

// Every worker process of the call's pool: the first ones, and any it started
// again since, each held through a pidfd from the moment it is seen (under
// forkserver, while its server has not reported its end: the pid is still the
// worker's). Under forkserver a worker is the fork server's child, and its
// sentinel is the server's report of its end: a server that ends closes every
// sentinel at once while the workers run on (a worker watches its caller, not
// its server). The server itself is held too (server.cpp): its end is
// read off its pidfd. A worker's record is made whole before it is kept: a
// call into Python that raises meanwhile leaves the worker unseen, to be seen
// at the next look.
class Workers {
  public:
    // The workers of `pool`, started by the fork server `server_pid` under forkserver.
    Workers(py::handle pool, py::handle method, py::handle server_pid);
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // The pool's workers seen (and held) so far; each call below looks again.
    void look();
    // A worker whose sentinel is ready (it ended, or its fork server did), or
    // None. Its exit code is read only once the pool's threads are stopped:
    // under forkserver the code comes through the sentinel, and two readers
    // would each take part of it.
    py::object ended();
    py::tuple all();
    // Whether the fork server ended during the call. Once seen, it stays seen.
    bool server_ended();
    // The same, told of the worker `dead` that ended: a server killed with its
    // workers closes their sentinels a moment before its own end can be read,
    // and the worker's code then reads 255 (no code came); the server's end is
    // waited for that moment.
    bool server_ended(py::handle dead);
    // Every worker that runs killed (those held, and children of the caller's
    // own checked as such), each one's end waited for and joined (within the
    // end's bounds): multiprocessing then knows each one's end, and its
    // terminate signals none of them. Every worker is met, whatever a call into
    // Python raised for another.
    void kill_all();
    // No worker was seen running as the recorded fork server's child: the server
    // that forked them ended as the pool started, and another thread's call
    // recorded a successor in its place (which serves on, and is not forgotten).
    bool unserved() const { return by_server_ && !served_; }
    // The first forkserver worker no pidfd could be had for, as (pid, OSError),
    // or None: such a worker cannot be stopped should the call fail.
    const py::object &unheld() const { return unheld_; }
    // The fork server that started the workers (its pid), or None.
    const py::object &server_pid() const { return server_pid_; }

    // The seconds a wait of the call's end may take: `bound`, or, once an
    // interrupt is the call's (interrupted(), or a SIGINT the main thread's
    // call recorded meanwhile), what is left of kInterruptedEndSeconds from then.
    double bound(double seconds);
    // The same for a wait that began at `start` (steady seconds): when it ends.
    double deadline(double start, double seconds);
    // An interrupt is the call's from now on (`again`: the cut starts anew, what
    // a wait that was not to be cut took being no part of it).
    void interrupted(bool again = false);
    // The first wait of the end that passed its bound, naming what it waited
    // for (the pool's "worker", "task" or "result" thread, or a "worker
    // process"), or nullptr; and whether an interrupt had cut it.
    const char *stuck = nullptr;
    bool stuck_by_interrupt = false;
    void stuck_on(const char *what);
    // The transform whose call this is, named by the error of a pool stopped
    // by force (none where the pool has no call of its own yet).
    py::handle transform;
    const py::object &method() const { return method_; }

    bool stopped = false;     // the workers were stopped before the pool's terminate
    bool closing = false;     // the pool is to end by its own close and join: no worker is signalled
    bool closed = false;      // the workers' process objects are closed: nothing is read off them
    bool wlock_held = false;  // the call holds the result queue's write lock

  private:
    struct Process {
        py::object worker;
        std::shared_ptr<Held> held;
        long pid = 0;
        bool child = false;   // the caller's own child (fork, spawn)
        bool killed = false;  // by this call
        bool runs() const;
        // SIGKILL where it runs; whether it was sent, or the process had ended
        bool kill();
    };
    // The record of a worker not seen before.
    Process process_of(py::handle w);
    // The end of a fork server that is not held (it was ending as the pool
    // started, and its command line could no longer be read), waited for up to
    // `ms`: read off this process's child, which the server is, or was until
    // it was reaped.
    bool unheld_server_ended(int ms) const;
    // A worker under fork or spawn that the system reaped (SIGCHLD ignored) has
    // no exit code multiprocessing could read: its end is recorded for it, so
    // that the pool neither signals its pid nor takes it for running.
    void record_end(const Process &p);

    py::handle pool_;
    py::object method_;
    bool by_server_;                  // the workers are a fork server's children
    std::vector<Process> processes_;  // every worker seen, in the order seen
    bool server_ended_ = false;
    bool served_ = false;  // a worker was seen running as the child of server_pid_
    double interrupted_at_ = -1;  // when an interrupt became the call's (steady seconds), or -1
    std::shared_ptr<Held> server_;    // the fork server, where it is held
    py::object server_pid_, unheld_;
};

// Whether the pool's worker thread ended where it could not start a worker in
// place of one that ended: the pool holds fewer workers than it was made with
// (that thread takes an ended one off the list before it starts another).
bool short_of_workers(py::handle pool);
// "ended with exit code 3", "was killed by SIGKILL"
py::str how_it_ended(py::handle worker);
// Which of the pool's own threads ended while the pool runs ("worker", "task",
// "result"), or nullptr. The worker thread ends where it could not start a
// worker in place of one that ended (no more will be started); any other end
// is a death (a MemoryError in it): the call's results would never come.
const char *pool_thread_ended(py::handle pool);
// Whether a started thread has ended, read off its own records as is_alive
// reads them, with no host code run: the waits look at the pool's threads
// each round.
bool thread_ended(py::handle thread);
// The exit code multiprocessing recorded for a worker under fork or spawn, or
// None; read off its Popen, not through `exitcode` (which asks the system).
py::object recorded_code(py::handle worker);
// A steady clock, in seconds: the waits' bounds.
double now_seconds();

// ================================================================ ending.cpp
// The end of a call's pool.

// The workers of a call, done or not, killed before the pool's terminate, and
// the locks a dead worker may hold freed, so that terminate cannot wait
// forever. Taken again after an error until it is complete.
void stop_workers(py::handle pool, Workers &workers);
// A Connection's descriptor closed, whatever its own close would raise: its
// handle is taken off it first (no host code runs), so nothing closes that
// number again.
void close_connection(py::handle connection);
// The pool ended, as leaving `with Pool(...)` ends it, and its pipes and the
// workers' sentinels closed at once. Each step is taken however the ones
// before it ended (their errors go to `errors`), and no worker outlives the
// call, whatever became of its fork server. A pool whose start raised (`pool`
// made, its __init__ not through) is ended too. Every wait is bounded: where
// one passes its bound (a pool thread that does not end), the pool is stopped
// by force, its workers killed and its pipes closed, and a RuntimeError says so.
void shut(py::handle pool, Workers &workers, FirstError &errors);
// The pools stopped by force finished, once no thread of theirs runs: any
// worker started after the stop killed, the workers' sentinels and the numbers
// of the pipes closed (until then each names /dev/null: a thread may still hold
// one). With `wait`, as a call begins, their threads are waited for first,
// once each, within the bounds of a call's end.
void finish_stopped_pools(bool wait);

// ================================================================ server.cpp
// The fork server of the forkserver start method.

// While calls run, this module is in the fork server preload list (where the
// list does not name it), so that a server started meanwhile (the first, or one
// in place of a server that ended) imports the package; the caller's list is
// given back when the last call ends.
class ServerPreload {
  public:
    void add(py::handle method);
    void restore();

  private:
    bool added_ = false;
};

// In a child just forked (os.fork): the state of the parent's calls dropped
// (the held server left open to the parent, its preload list given back where
// calls of the parent's had set theirs) and, where calls ran in the parent
// (`calls_ran`), multiprocessing's locks over the fork server and resource
// tracker that a thread of the parent held made free.
void server_forked_in_child(bool calls_ran);
// multiprocessing's record of the resource tracker it inherited at its fork
// forgotten (nothing closed) where that descriptor's number names something
// else now: the process closed it, and may have opened its own file on it.
void drop_stale_tracker();

// The fork server multiprocessing records as `pid`, held from the moment it is
// known to be this process's child and multiprocessing's server, or nullptr
// where it cannot be held.
std::shared_ptr<Held> hold_server(py::handle pid);
// The held fork server whose pid is `pid`, or nullptr.
std::shared_ptr<Held> held_server(py::handle pid);
// Forgets the fork server `pid` where multiprocessing still records it, so that
// the next pool starts a new one: a held server is killed first (`stop`: one
// that no longer serves) and its end taken; one that is not held is signalled
// by nothing. Answers whether it was forgotten.
bool forget_server(py::handle pid, bool stop);
// The descriptors of forgotten fork servers closed, once no call runs that
// may still use them: multiprocessing reads its server's alive pipe outside
// its lock to send it to the server, and a number closed meanwhile fails that
// send (EBADF), or sends another file once reused.
void close_forgotten();

// The call's pool, from `context`, in `pool` from the moment it is made (a
// pool whose start raised is there to be shut); under forkserver a server that
// ended since the last call, or that no longer serves, is replaced (the new one
// preloads the module), and the server that started the workers is held, its
// pid given in `server_pid` (None under the other methods, or where the start
// raised). `lost`: every start met a server that no longer served (the error
// raised is the last start's).
void open_pool(py::handle context, py::handle method, py::handle n_jobs, py::handle initializer, py::handle initargs,
               ServerPreload &preload, py::object &pool, py::object &server_pid, bool &lost);
// The starts a forkserver pool is given where each meets a server that no
// longer serves (ended, or refusing): after the last, the call fails.
constexpr int kStartTries = 3;

}  // namespace kv
