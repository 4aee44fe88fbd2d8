/*
 * Counts bytes against a budget under one mutex in the Budget: each Charge keeps its connection's
 * own count, and only the part above the per-connection allowance draws on the shared pool. take
 * refuses when the shared pool cannot cover the growth and queues the caller's waker. force adds
 * bytes without checking. give returns bytes and, when shared use falls, runs every queued waker
 * outside the lock.
 */
#include "httpserver/Budget.h"

#include <algorithm>

namespace quillmere::http {

Budget::Budget(std::size_t limit, std::size_t connections) {
  if (connections == 0) connections = 1;
  // Example: a 1 MiB limit for 8 connections gives 1048576/8/4 = 32768, capped to 16384, leaving
  // 1048576 − 131072 = 917504 shared.
  allowance_ = std::min<std::size_t>(16 * 1024, limit / connections / 4);
  shared_ = limit - allowance_ * connections;
}

std::size_t Budget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool Budget::Charge::take(std::size_t n, const std::function<void()>& wake) {
  Budget& b = *budget_;
  std::lock_guard lock(b.mutex_);
  // Only what passes the connection's allowance comes from the shared part.
  const std::size_t before = std::max(held_, b.allowance_) - b.allowance_;
  const std::size_t after = std::max(held_ + n, b.allowance_) - b.allowance_;
  const std::size_t more = after - before;
  // used_ is compared with shared_ first, so shared_ - used_ cannot wrap, even after force has
  // pushed used_ past shared_.
  if (more > 0 && (b.used_ >= b.shared_ || more > b.shared_ - b.used_)) {
    if (wake) b.waiting_.push_back(wake);
    return false;
  }
  b.used_ += more;
  b.held_ += n;
  held_ += n;
  return true;
}

void Budget::Charge::force(std::size_t n) {
  Budget& b = *budget_;
  std::lock_guard lock(b.mutex_);
  const std::size_t before = std::max(held_, b.allowance_) - b.allowance_;
  held_ += n;
  b.held_ += n;
  b.used_ += std::max(held_, b.allowance_) - b.allowance_ - before;
}

void Budget::Charge::give(std::size_t n) {
  Budget& b = *budget_;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(b.mutex_);
    n = std::min(n, held_);
    if (n == 0) return;
    const std::size_t before = std::max(held_, b.allowance_) - b.allowance_;
    held_ -= n;
    b.held_ -= n;
    const std::size_t after = std::max(held_, b.allowance_) - b.allowance_;
    b.used_ -= before - after;
    // Only a drop in shared use wakes waiters; bytes given back within the allowance wake none.
    // The list is swapped out, so each waker runs once, after the lock is released, and may call
    // take again.
    if (before != after) wake.swap(b.waiting_);
  }
  for (auto& w : wake) w();
}

std::size_t Budget::Charge::held() const {
  std::lock_guard lock(budget_->mutex_);
  return held_;
}

}  // namespace quillmere::http
