// Notices a WebSocket peer that has vanished (its machine asleep, its network gone): after an
// interval in which nothing came from it, it is due a ping; when nothing comes within a second
// interval either, it is given up. Anything the peer sends counts as an answer: a pong, a full
// stop, any frame. Browsers and WebSocket libraries answer pings by themselves, so a live client
// is never given up.
#pragma once

#include <chrono>
#include <optional>

namespace kivo::web {

class PeerWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Due { Nothing, Ping, GiveUp };

  PeerWatch(Clock::duration interval, Clock::time_point now) : interval_(interval), lastHeard_(now) {}

  // Something arrived from the peer.
  void heard(Clock::time_point now) {
    lastHeard_ = now;
    pingedAt_.reset();
  }

  // What is due now. Ping is due once per silence; GiveUp an interval after that ping.
  Due check(Clock::time_point now) {
    if (pingedAt_) return now - *pingedAt_ >= interval_ ? Due::GiveUp : Due::Nothing;
    if (now - lastHeard_ < interval_) return Due::Nothing;
    pingedAt_ = now;
    return Due::Ping;
  }

  // When check will next have something to say.
  Clock::time_point nextCheck() const { return (pingedAt_ ? *pingedAt_ : lastHeard_) + interval_; }

  Clock::duration interval() const { return interval_; }

 private:
  const Clock::duration interval_;
  Clock::time_point lastHeard_;
  std::optional<Clock::time_point> pingedAt_;
};

}  // namespace kivo::web
