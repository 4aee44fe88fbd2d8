// Loading a URL's content in the background: a data task per request, run
// by libcurl on the session's own worker thread. Completions are called on
// that worker, one after the other.
#pragma once

#include <chrono>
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
inline constexpr std::int64_t kUnsupportedURL = -1002;
inline constexpr std::int64_t kTimedOut = -1001;
inline constexpr std::int64_t kCannotFindHost = -1003;
inline constexpr std::int64_t kCannotConnectToHost = -1004;
inline constexpr std::int64_t kNetworkConnectionLost = -1005;
inline constexpr std::int64_t kBadServerResponse = -1011;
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

class URLSession;

class DataTask {
 public:
  // Starts loading; the task keeps itself alive until its completion has
  // run, whether or not the caller keeps it. A second call does nothing.
  void resume();

 private:
  friend class URLSession;
  struct State;
  explicit DataTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class URLSession {
 public:
  // The process-wide session. Its worker thread starts with the first task.
  static URLSession& sharedSession();

  DataTask dataTaskWithRequest(URLRequest request, DataTaskCompletion completion);

  // Stops and joins the worker; tasks still loading are dropped without
  // their completion.
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

 private:
  URLSession();
  friend class DataTask;
  struct Worker;
  void submit(std::shared_ptr<DataTask::State> state);
  std::mutex workerMutex_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace quillmere::net
