#include "platform/http/watch_armer.h"

namespace platform {

boost::asio::io_context::id WatchArmer::id;

WatchArmer::WatchArmer(boost::asio::io_context& ioc)
    : boost::asio::io_context::service(ioc), timer_(ioc) {}

void WatchArmer::Link(Waiting** list, Waiting* w) {
  w->list_ = list;
  w->prev_ = nullptr;
  w->next_ = *list;
  if (*list != nullptr) (*list)->prev_ = w;
  *list = w;
}

void WatchArmer::Remove(Waiting* w) {
  if (w->prev_ != nullptr) {
    w->prev_->next_ = w->next_;
  } else {
    *w->list_ = w->next_;
  }
  if (w->next_ != nullptr) w->next_->prev_ = w->prev_;
  w->prev_ = w->next_ = nullptr;
  w->list_ = nullptr;
}

void WatchArmer::Queue(Waiting* w) {
  Link(&young_, w);
  if (ticking_) return;
  ticking_ = true;
  ScheduleTick();
}

void WatchArmer::ScheduleTick() {
  timer_.expires_after(kWatchAfter / 2);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Tick();
  });
}

void WatchArmer::Tick() {
  // Each start may queue or remove other watches (its completion can run at
  // once): take one at a time off the list's head.
  while (old_ != nullptr) {
    Waiting* w = old_;
    Remove(w);
    w->Start();
  }
  while (young_ != nullptr) {
    Waiting* w = young_;
    Remove(w);
    Link(&old_, w);
  }
  if (old_ == nullptr) {
    ticking_ = false;
    return;
  }
  ScheduleTick();
}

void WatchArmer::shutdown() {
  // The context is going away with whatever still waits; nothing is started.
  while (young_ != nullptr) Remove(young_);
  while (old_ != nullptr) Remove(old_);
  timer_.cancel();
}

}  // namespace platform
