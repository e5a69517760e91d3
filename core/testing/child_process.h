// Runs a store operation in a forked child process that keeps its result
// (for example an open store and its locks) until the parent lets it go.
//
// The child starts from an empty LockFileRegistry, as a separately started
// process would: the inherited copies of the parent's lock-file descriptors
// are closed in the child, which leaves the parent's locks in place (flock
// locks belong to the open file description, still open in the parent).
// Keep at most one child alive at a time: a later child inherits the pipe
// that lets an earlier one go.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/store/lock_file_registry.h"

namespace quill {

class ChildProcess {
 public:
  // Forks; the child runs `body`, sends back the text it returns, and then
  // waits, keeping whatever `body` left open, until the parent calls
  // `release` or is destroyed.
  explicit ChildProcess(const std::function<std::string()>& body) {
    int to_parent[2];
    int to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      LockFileRegistry::instance().lock().entries().clear();
      const std::string outcome = body();
      size_t sent = 0;
      while (sent < outcome.size()) {
        const ssize_t n = ::write(to_parent[1], outcome.data() + sent, outcome.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(to_parent[1]);
      char byte;
      while (::read(to_child[0], &byte, 1) > 0) {
      }
      ::_exit(0);  // no destructors or exit handlers of the copied test process
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    release_fd_ = to_child[1];
    char buffer[256];
    ssize_t n;
    while ((n = ::read(to_parent[0], buffer, sizeof buffer)) > 0) {
      outcome_.append(buffer, static_cast<size_t>(n));
    }
    ::close(to_parent[0]);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { release(); }

  bool started() const { return pid_ > 0; }
  // The text the child's body returned.
  const std::string& outcome() const { return outcome_; }

  // Lets the child exit and waits for it.
  void release() {
    if (release_fd_ >= 0) {
      ::close(release_fd_);
      release_fd_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  std::string outcome_;
};

}  // namespace quill
