#pragma once
// A bounded multi-producer multi-consumer channel with blocking send and
// receive, and the RAII handles that count its two ends.
//
//   auto [tx, rx] = make_channel<T>(capacity);
//   tx.send(item)    blocks while `capacity` items wait; fails, handing the item
//                    back, once no receiver is left or the channel is closed
//   rx.receive()     blocks while the channel is empty and open; nullopt once it
//                    is empty and closed (close() called or no sender left)
//
// Handles are copyable (each copy counts as one more sender or receiver) and
// movable. Dropping the last receiver wakes blocked senders, which then fail;
// items still queued are destroyed with the channel. Dropping the last sender
// closes the channel: receivers drain what is queued and then see the end.
// Every handle may be used from any thread; one handle from one thread at a time.
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelk/error.h"

namespace pelk::page_generator {

// A send that found no receiver: the item comes back to the caller.
template <class T>
struct SendError {
  T item;
};

// The same failure as a cause in an error chain; it keeps the item, so that
// nothing sent is lost before the error is dropped.
template <class T>
class SendFailure final : public ErrorBase {
 public:
  explicit SendFailure(T item) : item_(std::move(item)) {}
  [[nodiscard]] std::string message() const override { return "sending on a closed channel"; }
  [[nodiscard]] std::string diagnostic() const override { return "SendError { .. }"; }
  [[nodiscard]] const T& item() const { return item_; }

 private:
  T item_;
};

namespace detail {

template <class T>
class ChannelState {
 public:
  ChannelState(std::size_t capacity, std::size_t wake_at) : slots_(capacity), wake_at_(wake_at) {
    assert(capacity > 0 && wake_at > 0 && wake_at <= capacity);
  }

  std::expected<void, SendError<T>> send(T&& item) {
    std::unique_lock lock(mutex_);
    if (count_ == slots_.size() && receivers_ > 0 && !closed_) {
      ++waiting_senders_;
      not_full_.wait(lock, [&] { return count_ < slots_.size() || receivers_ == 0 || closed_; });
      --waiting_senders_;
    }
    if (receivers_ == 0 || closed_) return std::unexpected(SendError<T>{std::move(item)});
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
    ++count_;
    const bool wake = waiting_receivers_ > 0 && count_ >= wake_at_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return {};
  }

  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    wait_for_items(lock);
    if (count_ == 0) return std::nullopt;
    std::optional<T> item = take_front();
    const bool wake = waiting_senders_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return item;
  }

  // Appends up to `max` items to `out`. Returns how many were taken; 0 means
  // the channel is closed and empty.
  std::size_t receive_some(std::vector<T>& out, std::size_t max) {
    std::unique_lock lock(mutex_);
    wait_for_items(lock);
    std::size_t n = 0;
    while (count_ > 0 && n < max) {
      out.push_back(*take_front());
      ++n;
    }
    const bool wake = n > 0 && waiting_senders_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_all();
    return n;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  void drop_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ > 0) return;
    lock.unlock();
    not_empty_.notify_all();
  }
  void drop_receiver() {
    std::unique_lock lock(mutex_);
    if (--receivers_ > 0) return;
    lock.unlock();
    not_full_.notify_all();
  }

 private:
  // Waits until wake_at_ items are queued, or the channel has ended; a
  // sender wakes a waiting receiver only then, so that a receiver that keeps
  // up with its senders is not woken for every single item.
  // REQUIRES: `lock` holds mutex_.
  void wait_for_items(std::unique_lock<std::mutex>& lock) {
    const auto ready = [&] { return count_ >= wake_at_ || senders_ == 0 || closed_; };
    if (ready()) return;
    ++waiting_receivers_;
    not_empty_.wait(lock, ready);
    --waiting_receivers_;
  }

  // REQUIRES: mutex_ held, count_ > 0.
  std::optional<T> take_front() {
    std::optional<T> item = std::move(slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return item;
  }

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<std::optional<T>> slots_;  // ring buffer
  const std::size_t wake_at_;
  std::size_t waiting_receivers_ = 0;
  std::size_t waiting_senders_ = 0;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t senders_ = 1;
  std::size_t receivers_ = 1;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Blocks while the channel is full. Fails, handing the item back, when no
  // receiver is left or the channel was closed. REQUIRES: a live handle.
  [[nodiscard]] std::expected<void, SendError<T>> send(T item) { return state_->send(std::move(item)); }

  // Closes the channel for every sender: receivers drain it and see its end.
  void close() {
    if (state_) state_->close();
  }
  // Gives up this handle (the channel closes when it was the last sender).
  void reset() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }
  [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) state_->add_receiver();
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks while the channel is empty and open; nullopt at its end.
  // REQUIRES: a live handle.
  [[nodiscard]] std::optional<T> receive() { return state_->receive(); }
  // Waits for one item, then takes up to `max` that are queued. 0 at the end.
  [[nodiscard]] std::size_t receive_some(std::vector<T>& out, std::size_t max) {
    return state_->receive_some(out, max);
  }
  // Gives up this handle; when it was the last receiver, sends fail from now on.
  void reset() {
    if (state_) std::exchange(state_, nullptr)->drop_receiver();
  }
  [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` items. Receivers wait until `wake_at`
// items are queued (or the channel ends) before they take any: a batching
// receiver sleeps through the arrival of the first wake_at - 1 items.
// REQUIRES: 0 < wake_at <= capacity.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::size_t wake_at = 1) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, wake_at);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace pelk::page_generator
