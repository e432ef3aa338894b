#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Output and status of a finished child process.
struct ProcessResult {
    int status = -1;    // exit status, or 128 + signal number
    std::string output; // everything the child wrote to standard output
    std::string errors; // everything it wrote to standard error
    bool timedOut = false;
};

// Runs argv[0] (a path) with the given arguments and extra environment
// variables, waits at most `timeout`, and ends it (by its PID) when it takes
// longer: SIGTERM, then SIGKILL when it has not ended 2 s later.
ProcessResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child that keeps running while the test talks to it. Its standard output
// is collected on a background thread; a child still running when the object
// goes away is stopped by PID like stop() does. Children may be JACK clients:
// a SIGKILL that lands inside libjack can leave a lock in its shared state
// that no later client gets past, so SIGKILL comes only after SIGTERM and a
// bounded wait. Create children on the test's main thread: a child gets
// SIGTERM when the thread that started it ends (so that a test killed at its
// time-out leaves none behind).
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Everything printed so far.
    std::string output() const;
    // Polls the output until it contains `text` or the deadline passes.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout);
    // Sends SIGTERM (or `signal`), waits for the exit (SIGKILL after 10 s) and
    // returns the status.
    int stop(int signal = 15);
    // Waits for the child to end by itself; -1 on time-out.
    int wait(std::chrono::milliseconds timeout);

  private:
    struct State;
    State* state_;
    pid_t pid_ = -1;
};

// A fresh directory under the system's temp directory, removed with its
// contents when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Path of a program built into the build tree (TunvoyReceiver, tunvoy-phone).
std::string builtProgram(const std::string& name);

} // namespace testsupport
