// The bytes a server holds for all its connections together: read buffers,
// partial frames and messages, received messages not yet handled, data
// waiting to be sent. Each connection draws on it through a Charge; a
// connection whose next step would pass the budget waits for bytes to come
// back instead of being served at the others' cost.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmere::http {

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  // What one connection holds. Thread-safe.
  class Charge {
   public:
    explicit Charge(std::shared_ptr<Budget> budget) : budget_(std::move(budget)) {}
    ~Charge() { give(held()); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Adds n bytes when they fit. When they do not, adds nothing and calls
    // `wake` once, from whichever thread gives bytes back next.
    bool take(std::size_t n, const std::function<void()>& wake);
    // Adds n bytes whether or not they fit: only for the few bytes a step
    // could not reserve ahead.
    void force(std::size_t n);
    // Gives n bytes back (at most what is held).
    void give(std::size_t n);
    std::size_t held() const;

   private:
    std::shared_ptr<Budget> budget_;
    std::size_t held_ = 0;  // guarded by the budget's mutex
  };

  // `limit` bytes for `connections` connections at most. Each connection's
  // first bytes, up to a small allowance (a quarter of an even share, at
  // most 16 KiB), are set aside for it, so that a new client's request can
  // always be read however much the others hold; the rest is shared.
  Budget(std::size_t limit, std::size_t connections);

  std::shared_ptr<Charge> open() { return std::make_shared<Charge>(shared_from_this()); }

  // Bytes held for all connections now.
  std::size_t held() const;

 private:
  mutable std::mutex mutex_;
  std::size_t allowance_;
  std::size_t shared_;
  std::size_t used_ = 0;  // of the shared part; guarded by mutex_
  std::size_t held_ = 0;  // by all connections; guarded by mutex_
  std::vector<std::function<void()>> waiting_;  // guarded by mutex_
};

}  // namespace quillmere::http
