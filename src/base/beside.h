#pragma once
// A value computed on a thread of its own while the caller goes on with
// other work: the connection a merge logs its pages on, opened while the
// server plans the COPY; the loader's final fsync, run while the attach
// statements are sent.
//
// Thread use: made and taken by one thread; `work` runs on the new one.
// Destruction waits for `work` to end (whether or not take() was called).
#include <optional>
#include <thread>
#include <utility>

namespace tarvo {

template <class T>
class Beside {
 public:
  template <class Work>
  explicit Beside(Work work)
      : thread_([this, work = std::move(work)]() mutable { result_.emplace(work()); }) {}
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // Waits for the work to end and returns its value. REQUIRES: called once.
  [[nodiscard]] T take() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::optional<T> result_;
  std::jthread thread_;  // last: started once result_ exists
};

}  // namespace tarvo
