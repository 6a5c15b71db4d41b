// fenrix_libs.morvane.transforms.karvel -- the pool's processes, held through pidfds
//
// A pid names a process only until its parent reaps it; the kernel may then
// hand it to another process. The pool therefore signals, watches and reaps
// its fork server and workers through pidfds, each opened while the process is
// known to be the pool's own: a pidfd keeps naming its process, running or
// ended, and a signal sent through it never reaches another. Where no pidfd can
// be had, only a child of this process's own is signalled, and only while it is
// checked to be a running, unreaped child whose pid cannot be handed on before
// this process reaps it (SIGCHLD not ignored).
#include "pool.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#if defined(__unix__) || defined(__APPLE__)
#include <poll.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kv {

#if defined(__linux__) && defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
namespace {
constexpr int kPidfdWait = 3;  // P_PIDFD: waitid's id is a pidfd (older C headers lack the name)

// waitid on the pidfd's process; false with errno where it is no child of this process
bool wait_pidfd(int fd, int options, siginfo_t &info) {
    info = siginfo_t{};
    int r;
    do r = ::waitid(static_cast<idtype_t>(kPidfdWait), static_cast<id_t>(fd), &info, options);
    while (r < 0 && errno == EINTR);
    return r == 0;
}
}  // namespace

std::shared_ptr<Held> Held::open(long pid, int &error) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    return std::shared_ptr<Held>(new Held(fd, pid, static_cast<long>(::getpid())));
}

// A forked child's copy names its parent's pidfd by a number the child may
// have closed and reused: it is left as it is.
Held::~Held() {
    if (own()) ::close(fd_);
}

bool Held::wait_end(int ms) const {
    if (!own()) return true;
    struct pollfd p = {fd_, POLLIN, 0};
    int r;
    {
        py::gil_scoped_release unlocked;  // another call's threads go on meanwhile
        do r = ::poll(&p, 1, ms);
        while (r < 0 && errno == EINTR);
    }
    return r != 0;  // a failed wait counts as an end: there is nothing to wait for
}

bool Held::ended() const {
    if (!own()) return true;  // a parent's: nothing of it is read here
    struct pollfd p = {fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r != 0;
}

bool Held::kill() const {
    if (!own()) return false;
    return ended() || ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
}

bool Held::is_child() const {
    if (!own()) return false;
    siginfo_t info;
    return wait_pidfd(fd_, WEXITED | WNOHANG | WNOWAIT, info);
}

void Held::reap() const {
    if (!own()) return;
    siginfo_t info;
    wait_pidfd(fd_, WEXITED | WNOHANG, info);  // not a child (reaped already, or by the system): nothing to take
}
bool pidfds_offered() {
    int error = 0;
    std::shared_ptr<Held> self = Held::open(static_cast<long>(::getpid()), error);
    if (!self) return error == EMFILE || error == ENFILE;  // offered: the call says what it lacks
    // waitid on a pidfd came a release after pidfd_open (this process is no child of its own)
    siginfo_t info;
    if (!wait_pidfd(self->fd_, WEXITED | WNOHANG | WNOWAIT, info) && errno != ECHILD) return false;
    return ::syscall(SYS_pidfd_send_signal, self->fd_, 0, nullptr, 0) == 0;
}
#else
// no pidfds on this platform: nothing is held
bool pidfds_offered() { return false; }
std::shared_ptr<Held> Held::open(long, int &error) {
    error = ENOSYS;
    return nullptr;
}
Held::~Held() {}
bool Held::wait_end(int) const { return true; }
bool Held::ended() const { return true; }
bool Held::kill() const { return false; }
bool Held::is_child() const { return false; }
void Held::reap() const {}
#endif

#if defined(__unix__) || defined(__APPLE__)
bool Held::own() const { return owner_ == static_cast<long>(::getpid()); }

namespace {
// waitid on this process's child pid, which it leaves unreaped; false where pid
// is no child of this process (reaped already, or another's)
bool peek_child(long pid, siginfo_t &info) {
    info = siginfo_t{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

// Whether pid is a running child of this process whose pid stays its own until
// this process reaps it: SIGCHLD not ignored (else the system reaps it at its end).
bool own_running_child(long pid) {
    siginfo_t info;
    return !children_reaped_by_system() && peek_child(pid, info) && info.si_pid == 0;  // a child that has not ended
}
}  // namespace

bool kill_own_child(long pid) {
    if (pid <= 0 || !own_running_child(pid)) return false;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    return true;
}

bool own_child(long pid) {
    siginfo_t info;
    return pid > 0 && peek_child(pid, info);  // running, or ended and not reaped yet
}

bool own_child_ends(long pid, int ms) {
    if (!own_child(pid)) return false;
    for (int waited = 0; !own_child_ended(pid); waited += 10) {
        if (waited >= ms) return false;
        py::gil_scoped_release unlocked;
        ::usleep(10000);
    }
    return true;
}

void reap_own_child(long pid, int ms) {
    if (pid <= 0 || children_reaped_by_system()) return;
    for (int waited = 0;; waited += 10) {
        int status = 0;
        const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r != 0 || waited >= ms) return;  // reaped, no child of this process's, or waited enough
        py::gil_scoped_release unlocked;
        ::usleep(10000);
    }
}

bool children_reaped_by_system() {
    struct sigaction action {};
    if (::sigaction(SIGCHLD, nullptr, &action) != 0) return false;
    return action.sa_handler == SIG_IGN || (action.sa_flags & SA_NOCLDWAIT);
}

bool own_child_ended(long pid) {
    siginfo_t info;
    return pid <= 0 || !peek_child(pid, info) || info.si_pid != 0;  // reaped, or ended and waiting to be
}

void end_with_server() {
#if defined(__linux__)
    // a fork of the server runs its command line; a spawned worker, the caller's child, does not
    if (!runs_fork_server(static_cast<long>(::getpid()))) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!runs_fork_server(static_cast<long>(::getppid()))) ::_exit(255);  // it ended before the watch was set
#endif
}

long parent_of(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // the command name may hold spaces and parentheses: the fields follow its last ')'
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    return fields ? ppid : 0;
}

bool runs_fork_server(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!f) return false;
    const std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return line.find("multiprocessing.forkserver import main") != std::string::npos;
}
#else
bool Held::own() const { return false; }
bool own_child(long) { return false; }
bool own_child_ends(long, int) { return false; }
void reap_own_child(long, int) {}
bool children_reaped_by_system() { return false; }
bool kill_own_child(long) { return false; }
bool own_child_ended(long) { return true; }
bool runs_fork_server(long) { return false; }
long parent_of(long) { return 0; }
void end_with_server() {}
#endif

}  // namespace kv
