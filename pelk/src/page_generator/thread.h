#pragma once
// NamedThread: a thread with a name (as `ps -L` and debuggers show it) whose
// result is collected by join(), and which is joined on destruction.
//
// A body that ends by an exception does not take the process down: join()
// reports it as the thread's failure, with the thread's name and the
// exception's text.
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "pelk/error.h"

namespace pelk::page_generator {

namespace detail {
// Names the calling thread (Linux keeps the first 15 bytes).
void set_current_thread_name(const std::string& name);
// "Thread <name> ended abnormally: <what>".
[[nodiscard]] std::string abnormal_end_text(const std::string& name, const std::exception_ptr& failure);
}  // namespace detail

template <class R>
class NamedThread {
 public:
  // Starts `body` (callable as R()) on a new thread named `name`. Fails with
  // the system's error when the thread cannot be created.
  template <class F>
  [[nodiscard]] static std::expected<NamedThread, IoError> spawn(std::string name, F&& body) {
    auto outcome = std::make_shared<Outcome>();
    outcome->name = std::move(name);
    try {
      std::thread thread([outcome, body = std::forward<F>(body)]() mutable {
        detail::set_current_thread_name(outcome->name);
        try {
          outcome->result.emplace(body());
        } catch (...) {
          outcome->failure = std::current_exception();
        }
      });
      return NamedThread(std::move(thread), std::move(outcome));
    } catch (const std::system_error& e) {
      return std::unexpected(IoError(e.code().value()));
    }
  }

  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept {
    if (this != &other) {
      wait();
      thread_ = std::move(other.thread_);
      outcome_ = std::move(other.outcome_);
    }
    return *this;
  }
  ~NamedThread() { wait(); }

  [[nodiscard]] const std::string& name() const { return outcome_->name; }

  // Waits for the thread to end. Its return value, or the text of the failure
  // when an exception ended it. REQUIRES: called once.
  [[nodiscard]] std::expected<R, std::string> join() {
    wait();
    if (outcome_->result) return std::move(*outcome_->result);
    return std::unexpected(detail::abnormal_end_text(outcome_->name, outcome_->failure));
  }

 private:
  struct Outcome {
    std::string name;
    std::optional<R> result;
    std::exception_ptr failure;
  };
  NamedThread(std::thread thread, std::shared_ptr<Outcome> outcome)
      : thread_(std::move(thread)), outcome_(std::move(outcome)) {}
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace pelk::page_generator
