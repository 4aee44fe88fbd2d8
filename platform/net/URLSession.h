// Loading a URL's content in the background, run by libcurl on the
// session's own worker thread: a data task hands over the whole body at the
// end; a stream task hands over the body as it arrives, within bounds of
// time and size, and can be cancelled at once. Callbacks are called on that
// worker, one after the other. Connections are kept alive and reused by the
// later tasks of the same session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/net/URL.h"

namespace quillmere::net {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
// The URL loading error codes this layer reports.
namespace urlerror {
inline constexpr std::int64_t kUnknown = -1;
inline constexpr std::int64_t kCancelled = -999;
inline constexpr std::int64_t kUnsupportedURL = -1002;
inline constexpr std::int64_t kTimedOut = -1001;
inline constexpr std::int64_t kCannotFindHost = -1003;
inline constexpr std::int64_t kCannotConnectToHost = -1004;
inline constexpr std::int64_t kNetworkConnectionLost = -1005;
inline constexpr std::int64_t kBadServerResponse = -1011;
inline constexpr std::int64_t kDataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t kSecureConnectionFailed = -1200;
}  // namespace urlerror

enum class CachePolicy {
  UseProtocolCachePolicy = 0,
  // Load from the origin; no locally cached data is used. This layer keeps
  // no cache, so both policies load from the origin.
  ReloadIgnoringLocalCacheData = 1,
};

// A GET of a URL: no header field and no body of its own.
struct URLRequest {
  URL url;
  CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;
  // The longest wait for the connection, and for the next bytes once
  // connected, before the task fails with kTimedOut.
  std::chrono::milliseconds timeoutInterval = std::chrono::seconds(60);
};

struct HTTPURLResponse {
  std::string url;  // the URL of the final response, after redirects
  long statusCode = 0;
};

using Data = std::vector<std::uint8_t>;
// Called once per task on the session's worker: on success with the body
// (present, maybe empty) and the response; on failure with the error only.
using DataTaskCompletion = std::function<void(std::optional<Data> data, std::optional<HTTPURLResponse> response,
                                              std::optional<Error> error)>;

// The bounds of a stream task. Past a time bound the task fails with
// kTimedOut, past the size bound with kDataLengthExceedsMaximum (at once when
// the response announces a longer body).
struct StreamLimits {
  std::chrono::milliseconds connect;    // to have a connection, the host's name found and TLS included
  std::chrono::milliseconds firstByte;  // from the start to the response's first byte
  std::chrono::milliseconds stall;      // between two pieces of the response, once it has begun
  std::chrono::milliseconds total;      // from the start to the body's last byte
  std::size_t maxBytes;                 // of the body
};

// What a stream task tells, on the session's worker, in this order.
struct StreamHandlers {
  // The final response's head: its status, and the body length it announces
  // (none when it announces none). Returning false ends the task there;
  // nothing more is called.
  std::function<bool(const HTTPURLResponse& response, std::optional<std::uint64_t> expectedLength)> response;
  // Each piece of the body, in order; the bytes are valid during the call.
  std::function<void(const std::uint8_t* bytes, std::size_t size)> data;
  // Once, at the end: no error when the whole body has arrived (whatever the
  // status), else why the task failed.
  std::function<void(std::optional<Error> error)> complete;
};

class URLSession;

namespace detail {
struct Transfer;
}

class DataTask {
 public:
  // Starts loading; the task keeps itself alive until its completion has
  // run, whether or not the caller keeps it. A second call does nothing.
  void resume();

 private:
  friend class URLSession;
  explicit DataTask(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
  std::shared_ptr<detail::Transfer> transfer_;
};

class StreamTask {
 public:
  StreamTask() = default;
  // Starts loading, as DataTask::resume does.
  void resume();
  // Returns at once, whatever the transfer is doing. No handler starts once
  // the worker has seen the cancellation, and none is called for it; one
  // already running on the worker finishes first. The handlers, and what
  // they hold, are released on the worker. Does nothing for an empty task.
  void cancel();

 private:
  friend class URLSession;
  explicit StreamTask(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
  std::shared_ptr<detail::Transfer> transfer_;
};

class URLSession {
 public:
  // Tasks waiting for the worker to start them, at most; a task resumed
  // beyond that fails at once, on the thread that resumed it.
  static constexpr std::size_t kMaxWaitingTasks = 64;

  // The process-wide session. Its worker thread starts with the first task.
  static URLSession& sharedSession();
  // A session of its own, with its own worker and kept-alive connections.
  URLSession();

  DataTask dataTaskWithRequest(URLRequest request, DataTaskCompletion completion);
  // A GET of url with no header of its own, following redirects.
  StreamTask streamTaskWithURL(const URL& url, StreamLimits limits, StreamHandlers handlers);

  // Readies libcurl and starts the worker now, without any request, so that
  // the first task does not pay for them.
  void prepare();
  // Drops every task without its callbacks, and stops and joins the worker
  // (which waits on no network); a task resumed later fails at once with
  // kCancelled, on the thread that resumes it. Never called on the worker.
  void invalidateAndCancel();

  // Stops and joins the worker; tasks still loading are dropped without
  // their completion. Never called on the worker itself.
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

 private:
  friend class DataTask;
  friend class StreamTask;
  struct Worker;
  void submit(const std::shared_ptr<detail::Transfer>& transfer);
  void cancel(const std::shared_ptr<detail::Transfer>& transfer);
  // Guards worker_ and invalidated_, and is held while a task is handed to
  // the worker, so that invalidating never ends the worker under a caller.
  std::mutex workerMutex_;
  std::unique_ptr<Worker> worker_;
  bool invalidated_ = false;
};

}  // namespace quillmere::net
