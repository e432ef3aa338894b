/*
 * Starts child processes through spawn(), which gives back a PID and two pipes, and offers two
 * ways to use them. run() drains both pipes until they close or time runs out, then reaps the
 * child; Child leaves the process running while a reader thread gathers its output under a mutex.
 * Both turn the raw wait status into one number with decodeStatus(), and both send SIGKILL only
 * after another signal and a bounded wait.
 */
#include "support/Process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {
namespace {

// Entries in extra replace inherited ones of the same name. Splitting at the first '=' keeps later
// ones in the value: "A=b=c" is stored as A with "b=c".
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra)
        all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all)
        out.push_back(k + "=" + v);
    return out;
}

// Forks and execs; returns the PID and the read ends of stdout and stderr.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int& outFd, int& errFd) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of other children, where a stray write end would
    // hold back end of file. The dup2 copies in the child do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Everything that allocates is done before the fork: other threads, such as Child's readers,
    // may hold the heap's lock at that moment, and the forked child could then hang on it. The
    // pointer arrays refer into argv and envs, which must stay unchanged until execve.
    std::vector<std::string> envs = mergedEnvironment(env);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The child ends with the test process (the thread that forked,
        // which is a test's main thread), even when a time-out kills that
        // one before its destructors run.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, in which case no signal would come; a
        // changed parent PID shows it.
        if (getppid() != parent)
            _exit(1);
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent held a write end, its reads would never see end of file.
    close(out[1]);
    close(err[1]);
    outFd = out[0];
    errFd = err[0];
    return pid;
}

// Ends a child that is still running: SIGTERM first, so that a JACK client
// can leave its server and libjack's shared state in order, then SIGKILL when
// it has not ended within `grace`. Reaps it; returns the raw wait status.
int endChild(pid_t pid, std::chrono::milliseconds grace) {
    int raw = 0;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return raw;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return raw;
}

// An exit code of 3 gives 3, death by SIGTERM (15) gives 143 and by SIGKILL (9) gives 137.
int decodeStatus(int raw) {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

} // namespace

ProcessResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env,
                  std::chrono::milliseconds timeout) {
    ProcessResult result;
    int outFd, errFd;
    pid_t pid = spawn(argv, env, outFd, errFd);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both pipes are polled together, because a child blocked on one full pipe would never finish
    // writing the other.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        int r = poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips a negative descriptor and clears its revents, so the closed pipe is
                // not read again.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.output : result.errors).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int raw = 0;
    if (result.timedOut) {
        raw = endChild(pid, std::chrono::seconds(2));
    } else {
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    result.status = decodeStatus(raw);
    return result;
}

// The mutex guards output, the one member the reader thread shares with callers; status and reaped
// are touched without it, by the thread that owns the Child.
struct Child::State {
    mutable std::mutex mutex;
    std::string output;
    std::thread reader;
    std::atomic<bool> exited{false};
    int status = -1;
    bool reaped = false;
};

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
    : state_(new State) {
    int outFd, errFd;
    pid_ = spawn(argv, env, outFd, errFd);
    close(errFd);
    // The thread captures the State pointer and the descriptor rather than the Child, and closes
    // the descriptor itself at end of file.
    state_->reader = std::thread([s = state_, outFd] {
        char buf[4096];
        for (;;) {
            ssize_t n = read(outFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            std::lock_guard lock(s->mutex);
            s->output.append(buf, static_cast<size_t>(n));
        }
        close(outFd);
    });
}

Child::~Child() {
    if (!state_->reaped)
        stop(SIGTERM);
    // The reader uses the State until it returns, so the join must come before the delete.
    if (state_->reader.joinable())
        state_->reader.join();
    delete state_;
}

std::string Child::output() const {
    std::lock_guard lock(state_->mutex);
    return state_->output;
}

// Searches everything printed since the start, so text that came earlier counts too. The check
// after the loop catches text that arrived during the last sleep.
bool Child::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return output().find(text) != std::string::npos;
}

int Child::wait(std::chrono::milliseconds timeout) {
    // A reaped PID may be given to another process, so the saved status is returned instead of
    // asking the system again.
    if (state_->reaped)
        return state_->status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            state_->reaped = true;
            state_->status = decodeStatus(raw);
            // Joining here means output() is complete once a status has been returned.
            if (state_->reader.joinable())
                state_->reader.join();
            return state_->status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Child::stop(int signal) {
    if (state_->reaped)
        return state_->status;
    kill(pid_, signal);
    int status = wait(std::chrono::seconds(10));
    // The child is still unreaped after 10 s, so its PID is still its own and can be signalled
    // again.
    if (status == -1) {
        // Not even SIGTERM ended it within the bounded wait.
        kill(pid_, SIGKILL);
        status = wait(std::chrono::seconds(10));
    }
    return status;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tunvoy-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
    // path.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as an exception leaving a
    // destructor would end the test process.
    std::filesystem::remove_all(path_, ec);
}

std::string builtProgram(const std::string& name) {
#ifdef TUNVOY_BINARY_DIR
    return std::string(TUNVOY_BINARY_DIR) + "/" + name;
#else
    // A bare name is taken relative to the working directory, as execve does not search PATH.
    return name;
#endif
}

} // namespace testsupport
