#pragma once
// An unbounded multi-producer, single-consumer channel. Sending never blocks; a send after the
// receiver is gone fails, and the receiver sees the channel closed once every sender is gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kv {

template <class T>
class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      if (!s_) return false;
      {
        std::lock_guard l(s_->mutex);
        if (!s_->receiver_alive) return false;
        s_->queue.push_back(std::move(value));
      }
      s_->ready.notify_one();
      return true;
    }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard l(s_->mutex);
      ++s_->senders;
    }
    void detach() {
      if (!s_) return;
      {
        std::lock_guard l(s_->mutex);
        --s_->senders;
      }
      s_->ready.notify_all();
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  enum class RecvStatus { Value, Timeout, Closed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard l(s_->mutex);
      s_->receiver_alive = false;
      s_->queue.clear();
    }

    // Waits up to `timeout` for a value.
    RecvStatus recv_timeout(std::chrono::milliseconds timeout, T& out) {
      std::unique_lock l(s_->mutex);
      const bool woke = s_->ready.wait_for(l, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
      if (!s_->queue.empty()) {
        out = std::move(s_->queue.front());
        s_->queue.pop_front();
        return RecvStatus::Value;
      }
      return woke ? RecvStatus::Closed : RecvStatus::Timeout;
    }
    // A value when one waits, without blocking.
    RecvStatus try_recv(T& out) { return recv_timeout(std::chrono::milliseconds(0), out); }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace kv
