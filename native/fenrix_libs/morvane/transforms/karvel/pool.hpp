// fenrix_libs.morvane.transforms.karvel -- the process pool's rooms and what they share
//
// run_candidates.cpp runs a call's candidates in turn or in a process pool; the
// pool's other concerns each have a file, declared here by file:
//   pool_share.cpp    the call's memory file, which carries the work and large results
//   pool_reports.cpp  the work's warnings and numpy's reports, recorded in the
//                     workers and made again in the caller
//   pool_workers.cpp  the watch over the workers: one that ends fails the call,
//                     and however a call ends its workers are stopped
//   pool_server.cpp   the fork server: started with the package, replaced when it
//                     no longer serves
#pragma once
#include "karvel.hpp"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kv {

// ================================================================ run_candidates.cpp

// Whether `o` pickles with `dumps`.
bool pickles(py::handle dumps, py::handle o);

// ================================================================ pool_share.cpp
// The call's shared file (an anonymous memory file, where the platform has one).

// A new shared file, held by a Connection (whose pickling carries the
// descriptor to a worker started by forkserver or spawn), or None where the
// platform has no memory file.
py::object open_share();
// Writes the header, the payload's pickle and its buffers (None and none under
// fork) and answers where the results begin.
std::uint64_t lay_out(py::handle share, py::handle pickled, const py::list &buffers);
// In a worker: the header's counter mapped, so that large results go into the
// file (results_placed() tells whether it could be).
void attach_share(py::object share);
bool results_placed();
// In a worker: (transform, X) as the caller laid them out in the file.
py::object load_from_share(py::handle share);
// In a worker: a result written into the file, (1, its pickle, its buffers'
// places and lengths, reports), or None when it goes through the pool instead.
py::object place_result(py::handle out, py::handle reports);
// In the caller: the results of the tasks (each as it was sent, or loaded from
// the file), and what each task's work reported appended to `reports`.
py::list results_of(py::handle raw, py::handle share, std::uint64_t results_at, py::list &reports);

// ================================================================ pool_reports.cpp
// The work's reports: each task runs under the caller's numpy error state, and
// what its work reports is recorded in the worker and made again in the caller.

// numpy's error categories as np.errstate names them, and as its reports do,
// in the order numpy reports them.
inline constexpr std::pair<const char *, const char *> kErrCategories[] = {
    {"divide", "divide by zero"}, {"over", "overflow"}, {"under", "underflow"}, {"invalid", "invalid value"}};

// The error state the workers run each task under, as (modes, recorded).
py::tuple worker_error_state(const py::dict &modes, py::handle errcall);
// In a worker: the error state the caller sent (or None), kept for the tasks.
void keep_error_state(py::handle errstate);
// In a worker: runs `work` under the kept error state and answers what it
// reported (a tuple, empty where the caller sent no state). `before` holds the
// results of the task's candidates run before this one: a failing candidate's
// error carries their reports and its own.
py::object run_reported(const std::function<void()> &work, const py::list &before);
// In the caller: the reports a failing task's error carried (taken off it).
py::object reports_of_failure(py::error_already_set &e);

// The workers' reports made in the caller, candidate by candidate.
class Replay {
  public:
    Replay(py::dict modes, py::object errcall);
    void candidate(py::handle reports);

  private:
    void warn(py::handle r);
    void write(py::handle text);
    py::object module_of(py::handle filename);

    py::dict modes_;
    py::object errcall_, warnings_;
    py::object by_file_;
};

// ================================================================ pool_workers.cpp
// The watch over a call's workers.

constexpr double kPollSeconds = 0.05;  // how long the call waits on its result between looks

// Every worker process of the call's pool: the first ones, and any it started
// again since. Under forkserver a worker is the fork server's child, and its
// sentinel is the server's report of its end: a server that ends closes every
// sentinel at once while the workers run on (a worker watches its caller, not
// its server). Each such worker is then also watched through a pidfd, which
// tells its own end whatever became of the server, and through which it is
// killed with no reused pid to fear.
class Workers {
  public:
    Workers(py::handle pool, py::handle method);
    ~Workers();  // the pidfds closed
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // A worker whose sentinel is ready (it ended, or its fork server did), or
    // None. Its exit code is read only once the pool's threads are stopped:
    // under forkserver the code comes through the sentinel, and two readers
    // would each take part of it.
    py::object ended();
    py::tuple all();
    // Whether the fork server ended during the call: a worker's sentinel is
    // ready while the worker itself runs. Once seen, it stays seen.
    bool server_ended();
    // Every worker that runs killed, and each one's end waited for.
    void kill_all();
    // The fork server that started the workers (its pid), or None.
    const py::object &server_pid() const { return server_pid_; }

    bool stopped = false;  // the workers were stopped before the pool's terminate

  private:
    // A forkserver worker's own process: its pidfd (-1 where there is none) and pid.
    struct Process {
        int pidfd = -1;
        long pid = 0;
        bool runs() const;
        void kill() const;
        void wait_end() const;
    };
    void look();

    py::handle pool_;
    py::list seen_;
    bool by_server_;                   // the workers are a fork server's children
    std::vector<Process> processes_;   // parallel to seen_ under forkserver
    bool server_ended_ = false;
    py::object server_pid_;
};

// The workers of a call that stops before its work is done: killed, and the
// locks a dead worker may hold freed, so that terminate cannot wait forever.
void stop_workers(py::handle pool, Workers &workers);
// "ended with exit code 3", "was killed by SIGKILL"
py::str how_it_ended(py::handle worker);
// terminate and join, as leaving `with Pool(...)` does, then the pool's pipes
// and the workers' sentinels closed at once; `done`: the call's work is done.
// No worker outlives the call, whatever became of its fork server.
void shut(py::handle pool, Workers &workers, bool done);

// ================================================================ pool_server.cpp
// The fork server of the forkserver start method.

// This module in the fork server's preload list for the call's pool, where no
// server runs yet and the list does not name it; the caller's list given back
// after the call.
class ServerPreload {
  public:
    void add(py::handle method);
    void restore();

  private:
    py::object server_, found_;
};

// Kills, reaps and forgets the fork server multiprocessing holds (if any), so
// that the next pool starts a new one; answers whether there was one.
bool forget_server();

// The call's pool, from `context`; under forkserver a server that no longer
// serves is replaced (and the new one preloads the module).
py::object open_pool(py::handle context, py::handle method, py::handle n_jobs, py::handle initializer,
                     py::handle initargs, ServerPreload &preload);

}  // namespace kv
