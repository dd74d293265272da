// Unbuffered (rendezvous) channels: a sender waits until a receiver takes its
// value. A receiver can wait on two channels at once, provided they share one
// Hub, and takes from whichever has a waiting sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace mervo {

// The lock and wake-up shared by the channels that are waited on together.
struct ChannelHub {
  std::mutex mutex;
  std::condition_variable changed;
};

template <class T>
class Channel {
 public:
  explicit Channel(std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>()) : hub_(std::move(hub)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until a receiver takes the value.
  void send(T value) { (void)send_until(std::move(value), std::nullopt); }

  // Waits at most `timeout` for a receiver; false (value not delivered) when none came.
  template <class Rep, class Period>
  bool send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    return send_until(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // Waits until a sender hands over a value.
  T receive() {
    std::unique_lock lock(hub_->mutex);
    hub_->changed.wait(lock, [&] { return has_sender(); });
    return take(lock);
  }

  // Waits at most `timeout`; nullopt when no sender came.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(hub_->mutex);
    if (!hub_->changed.wait_for(lock, timeout, [&] { return has_sender(); })) return std::nullopt;
    return take(lock);
  }

  const std::shared_ptr<ChannelHub>& hub() const { return hub_; }

 private:
  template <class A, class B>
  friend std::optional<std::variant<A, B>> select_for(Channel<A>&, Channel<B>&, std::chrono::steady_clock::duration);

  struct Offer {
    T value;
    bool taken = false;
  };

  bool has_sender() const { return !offers_.empty(); }

  // Called with the hub locked and a sender waiting.
  T take(std::unique_lock<std::mutex>&) {
    std::shared_ptr<Offer> offer = offers_.front();
    offers_.pop_front();
    offer->taken = true;
    hub_->changed.notify_all();
    return std::move(offer->value);
  }

  bool send_until(T value, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto offer = std::make_shared<Offer>(Offer{std::move(value)});
    std::unique_lock lock(hub_->mutex);
    offers_.push_back(offer);
    hub_->changed.notify_all();
    auto taken = [&] { return offer->taken; };
    if (!deadline) {
      hub_->changed.wait(lock, taken);
      return true;
    }
    if (hub_->changed.wait_until(lock, *deadline, taken)) return true;
    std::erase(offers_, offer);  // nobody came: withdraw the offer
    return false;
  }

  std::shared_ptr<ChannelHub> hub_;
  std::deque<std::shared_ptr<Offer>> offers_;
};

// Waits at most `timeout` on two channels that share one hub; gives the value
// of whichever had a sender first (index 0 for `a`, 1 for `b`), or nullopt.
template <class A, class B>
std::optional<std::variant<A, B>> select_for(Channel<A>& a, Channel<B>& b, std::chrono::steady_clock::duration timeout) {
  // Both channels must share one hub, or a sender on `b` could not wake this wait.
  auto& hub = *a.hub_;
  std::unique_lock lock(hub.mutex);
  if (!hub.changed.wait_for(lock, timeout, [&] { return a.has_sender() || b.has_sender(); })) return std::nullopt;
  if (a.has_sender()) return std::variant<A, B>(std::in_place_index<0>, a.take(lock));
  return std::variant<A, B>(std::in_place_index<1>, b.take(lock));
}

}  // namespace mervo
