// Running one piece of work beside the calling thread, inside one call.
//
//   SideTask task([&] { indexes_ok = indexes.load(...); });
//   Status rows = load_rows(...);   // runs meanwhile on this thread
//   task.wait();                    // the work is done, its writes visible
//
// The work starts on a thread of its own when the task is made and is
// joined by `wait` (or by the destructor), so it never outlives the call
// that made it: no thread is left running in the background. Where no
// thread can be started, the work runs on the calling thread at once, with
// the same result. The work must not throw, and it must touch nothing that
// the caller touches before `wait`.
#pragma once

#include <system_error>
#include <thread>

namespace quill {

class SideTask {
 public:
  // Runs `work` on the calling thread at once when `beside` is false (work
  // too small to be worth a thread).
  template <class Work>
  explicit SideTask(const Work& work, bool beside = true) {
    if (!beside) {
      work();
      return;
    }
    try {
      thread_ = std::thread(work);  // a copy: `work` stays whole if this fails
    } catch (const std::system_error&) {
      work();  // no thread to be had: the same work, here and now
    }
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask() { wait(); }

  // Returns once the work is done.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace quill
