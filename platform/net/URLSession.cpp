/*
 * Runs HTTP GETs on one background thread that drives a curl multi handle. A task holds a shared
 * Transfer; resume hands it to submit, which makes the Worker on first use and queues it. The
 * worker thread takes the pending and cancelling queues under its mutex, drops or starts
 * transfers, runs curl and finishes the ones curl reports done. Body bytes pass through
 * receiveBody, which calls the response handler through respond just before the first of them and
 * keeps the size bound, while failLateTransfers keeps the first-byte and stall bounds. Completions
 * run on the worker thread, or on the submitting thread when the session has ended or its queue is
 * full.
 */
#include "platform/net/URLSession.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::net {

using Clock = std::chrono::steady_clock;

namespace detail {

// One GET, from its creation to its end: what the caller asked for, and
// what the worker keeps while curl runs it.
struct Transfer {
  Transfer(URLSession& s, std::string u, StreamLimits l, StreamHandlers h)
      : session(s), url(std::move(u)), limits(l), handlers(std::move(h)) {}
  // The session that resume and cancel go through; it must outlive every call made through this
  // transfer.
  URLSession& session;
  const std::string url;
  const StreamLimits limits;
  StreamHandlers handlers;
  // Set from the callers' threads with exchange, so resume and cancel each act only the first
  // time; the worker reads cancelled between curl's callbacks.
  std::atomic<bool> resumed{false};
  std::atomic<bool> cancelled{false};

  // The worker's own, while curl runs it.
  CURL* easy = nullptr;
  // curl writes its message for a failure here; finish prefers it to curl_easy_strerror when it is
  // not empty.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The base of the first-byte bound: when the worker began the transfer.
  Clock::time_point started{};
  // The base of the stall bound, moved on each header line and body piece.
  Clock::time_point lastProgress{};
  bool begun = false;      // a byte of the response has come
  bool responded = false;  // the response handler has been called
  bool ended = false;      // stopped by a handler or by a bound: no callback any more
  // A running count of body bytes, checked against maxBytes after each piece.
  std::uint64_t received = 0;
  std::optional<Error> failure;  // why a callback stopped the transfer
};

}  // namespace detail

using detail::Transfer;

namespace {

// How long the worker sleeps when no transfer needs it: it is woken for
// every new task and cancellation, and curl's own timers shorten the wait.
constexpr std::chrono::milliseconds kIdleWait = std::chrono::hours(1);
// Past this many redirects curl fails the transfer, and the result maps to kUnknown.
constexpr long kMaxRedirects = 16;

void initializeCurlOnce() {
  static std::once_flag once;
  // Runs curl_global_init once per process, even when several sessions make workers at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Maps a curl result to the urlerror code a completion sees; any result not listed here becomes
// kUnknown.
std::int64_t urlErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return urlerror::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return urlerror::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return urlerror::kCannotConnectToHost;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return urlerror::kUnsupportedURL;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return urlerror::kSecureConnectionFailed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return urlerror::kNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
      return urlerror::kBadServerResponse;
    case CURLE_FILESIZE_EXCEEDED:
      return urlerror::kDataLengthExceedsMaximum;
    default:
      return urlerror::kUnknown;
  }
}

Error timedOut() { return Error(kURLErrorDomain, urlerror::kTimedOut, "The request timed out."); }

Error tooLong() {
  return Error(kURLErrorDomain, urlerror::kDataLengthExceedsMaximum, "The resource exceeds the maximum size.");
}

// A time bound as a point in time; none for a zero bound.
std::optional<Clock::time_point> after(Clock::time_point start, std::chrono::milliseconds bound) {
  // A zero or negative bound means none, so failLateTransfers skips the transfer for that phase.
  if (bound.count() <= 0) return std::nullopt;
  return start + bound;
}

// Calls the response handler once, before any byte of the body. False when
// the transfer is to end here.
bool respond(Transfer& transfer) {
  // A later call repeats the first answer: false once the response handler has refused.
  if (transfer.responded) return !transfer.ended;
  transfer.responded = true;
  HTTPURLResponse response;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &response.statusCode);
  char* effective = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
  // After redirects this is the last URL followed; without one, the requested text.
  response.url = effective != nullptr ? effective : transfer.url;
  curl_off_t length = -1;
  curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> expected;
  // curl reports -1 for an unknown length, which leaves expected empty.
  if (length >= 0) expected = static_cast<std::uint64_t>(length);
  // With maxBytes of 10 MB and a Content-Length of 12 MB, the transfer fails here before the
  // response handler sees it; a maxBytes of 0 means no bound.
  if (expected && transfer.limits.maxBytes > 0 && *expected > transfer.limits.maxBytes) {
    transfer.failure = tooLong();
    return false;
  }
  // A refusal sets ended, which makes finish end the transfer without calling its completion.
  if (transfer.handlers.response && !transfer.handlers.response(response, expected)) {
    transfer.ended = true;
    return false;
  }
  return true;
}

size_t receiveHeader(char*, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // Any header line counts as a first byte, so once headers come the stall bound replaces the
  // first-byte bound.
  transfer.begun = true;
  transfer.lastProgress = Clock::now();
  return size * count;
}

size_t receiveBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer.begun = true;
  transfer.lastProgress = Clock::now();
  // Returning fewer bytes than given makes curl end the transfer; the response handler runs here,
  // just before the first body bytes are delivered.
  if (transfer.cancelled || !respond(transfer)) return 0;  // curl then stops with a write error
  transfer.received += bytes;
  // Counted before delivery, so a piece that crosses the bound is never handed on: with maxBytes
  // 100 and 60 received, a 50-byte piece makes 110 and fails with tooLong.
  if (transfer.limits.maxBytes > 0 && transfer.received > transfer.limits.maxBytes) {
    transfer.failure = tooLong();
    return 0;
  }
  if (transfer.handlers.data) transfer.handlers.data(reinterpret_cast<const std::uint8_t*>(data), bytes);
  return bytes;
}

}  // namespace

// One thread driving a curl multi handle; tasks and cancellations reach it
// through a locked queue and a wake-up of the multi handle's poll.
struct URLSession::Worker {
  std::mutex mutex;
  std::deque<std::shared_ptr<Transfer>> pending;
  std::vector<std::shared_ptr<Transfer>> cancelling;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::thread thread;
  // The easy handles curl runs, keyed so that finish finds a Transfer from a CURLMsg; used only by
  // the worker thread, and by the destructor after the join.
  std::map<CURL*, std::shared_ptr<Transfer>> loading;

  Worker() {
    initializeCurlOnce();
    multi = curl_multi_init();
    thread = std::thread([this] { run(); });
  }

  // Stops the loop, then frees the handles still loading without calling any handler.
  ~Worker() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    for (auto& [easy, transfer] : loading) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi);
  }

  // False when too many tasks wait already.
  bool add(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      // When the queue is full, cancelled tasks still waiting are pruned first; only if it stays
      // full is the task refused.
      if (pending.size() >= kMaxWaitingTasks) {
        std::erase_if(pending, [](const auto& waiting) { return waiting->cancelled.load(); });
        if (pending.size() >= kMaxWaitingTasks) return false;
      }
      pending.push_back(std::move(transfer));
    }
    // Ends curl_multi_poll at once so that run takes up the task instead of waiting out its sleep.
    curl_multi_wakeup(multi);
    return true;
  }

  void cancel(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      cancelling.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  void start(std::shared_ptr<Transfer> transfer) {
    // A task cancelled before the worker reached it opens no connection and gets no callback.
    if (transfer->cancelled) return;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      complete(*transfer, Error(kURLErrorDomain, urlerror::kUnknown, "The request could not be made."));
      return;
    }
    const StreamLimits& limits = transfer->limits;
    transfer->easy = easy;
    transfer->started = transfer->lastProgress = Clock::now();
    curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Only http and https, for the first request and for each redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Ending a transfer never waits for a name lookup still under way.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    if (limits.connect.count() > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
    if (limits.total.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(limits.total.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, receiveHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receiveBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    loading.emplace(easy, transfer);
    curl_multi_add_handle(multi, easy);
  }

  // Ends the transfer without a callback and releases its handlers here.
  void drop(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->easy != nullptr) {
      loading.erase(transfer->easy);
      curl_multi_remove_handle(multi, transfer->easy);
      curl_easy_cleanup(transfer->easy);
      transfer->easy = nullptr;
    }
    transfer->handlers = {};
  }

  static void complete(Transfer& transfer, std::optional<Error> error) {
    // The completion is moved out and all handlers are cleared before it runs, so it runs at most
    // once; static so that submit can call it on the caller's thread.
    auto completion = std::move(transfer.handlers.complete);
    transfer.handlers = {};
    if (completion) completion(std::move(error));
  }

  void finish(CURL* easy, CURLcode result) {
    auto found = loading.find(easy);
    if (found == loading.end()) return;
    std::shared_ptr<Transfer> transfer = std::move(found->second);
    loading.erase(found);
    std::optional<Error> error = std::move(transfer->failure);
    // A transfer that was cancelled or ended by a handler finishes without its completion.
    bool quiet = transfer->cancelled || transfer->ended;
    if (!quiet && !error) {
      if (result == CURLE_OK) {
        // A body that never came, an empty one: the response still counts.
        if (!respond(*transfer)) {
          error = std::move(transfer->failure);
          // A refusal by the response handler leaves no failure and ends quietly; a refusal by the
          // size bound is reported.
          quiet = !error;
        }
      } else {
        std::string description =
            transfer->errorBuffer[0] != '\0' ? transfer->errorBuffer : curl_easy_strerror(result);
        error = Error(kURLErrorDomain, urlErrorCode(result), std::move(description));
      }
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    transfer->easy = nullptr;
    if (quiet) {
      transfer->handlers = {};
    } else {
      complete(*transfer, std::move(error));
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "quillmere-net");
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> starting;
      std::vector<std::shared_ptr<Transfer>> cancelled;
      {
        std::lock_guard lock(mutex);
        // Checked at the top of each round; the destructor's wakeup ends the poll so that this is
        // reached.
        if (stopping) return;
        starting.swap(pending);
        cancelled.swap(cancelling);
      }
      // Drops come first: a task queued and cancelled in one round is dropped, then skipped by
      // start's cancelled check.
      for (auto& transfer : cancelled) drop(transfer);
      for (auto& transfer : starting) start(std::move(transfer));
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      const auto next = failLateTransfers();
      auto wait = kIdleWait;
      if (next) {
        // A bound 400.2 ms ahead gives a wait of 401 ms; rounding up avoids waking just short of
        // it, and a bound already passed gives 0.
        wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
        wait = std::clamp(wait, std::chrono::milliseconds(0), kIdleWait);
      }
      // Returns on socket activity, curl's own timers, a wakeup or the end of wait.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  // Fails the transfers past a time bound of their own (curl keeps the
  // connect and total bounds); returns the earliest bound still ahead.
  std::optional<Clock::time_point> failLateTransfers() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<std::shared_ptr<Transfer>> late;
    for (const auto& [easy, transfer] : loading) {
      // Before any byte, firstByte counts from the start; after that, stall counts from the last
      // progress.
      const auto bound = transfer->begun ? after(transfer->lastProgress, transfer->limits.stall)
                                         : after(transfer->started, transfer->limits.firstByte);
      if (!bound) continue;
      if (*bound <= now) {
        late.push_back(transfer);
      } else if (!next || *bound < *next) {
        next = bound;
      }
    }
    for (const auto& transfer : late) {
      // Taken before drop clears the handlers; a transfer cancelled meanwhile gets no completion.
      auto completion = std::move(transfer->handlers.complete);
      drop(transfer);
      if (completion && !transfer->cancelled) completion(timedOut());
    }
    return next;
  }
};

void DataTask::resume() {
  // An empty task, or a second resume, does nothing.
  if (!transfer_ || transfer_->resumed.exchange(true)) return;
  transfer_->session.submit(transfer_);
}

void StreamTask::resume() {
  if (!transfer_ || transfer_->resumed.exchange(true)) return;
  transfer_->session.submit(transfer_);
}

void StreamTask::cancel() {
  // A cancel before resume only sets the flag; a later resume still submits, and start then skips
  // the transfer.
  if (!transfer_ || transfer_->cancelled.exchange(true) || !transfer_->resumed) return;
  transfer_->session.cancel(transfer_);
}

URLSession& URLSession::sharedSession() {
  // Made on first use and kept for the process.
  static URLSession session;
  return session;
}

URLSession::URLSession() = default;
URLSession::~URLSession() = default;

DataTask URLSession::dataTaskWithRequest(URLRequest request, DataTaskCompletion completion) {
  // The body is gathered here and handed over whole; the time-out bounds
  // the wait for the connection and for each next piece of the response.
  struct Gathered {
    Data body;
    std::optional<HTTPURLResponse> response;
  };
  auto gathered = std::make_shared<Gathered>();
  StreamHandlers handlers;
  handlers.response = [gathered](const HTTPURLResponse& response, std::optional<std::uint64_t>) {
    gathered->response = response;
    return true;
  };
  handlers.data = [gathered](const std::uint8_t* bytes, std::size_t size) {
    gathered->body.insert(gathered->body.end(), bytes, bytes + size);
  };
  handlers.complete = [gathered, completion = std::move(completion)](std::optional<Error> error) {
    if (!completion) return;
    if (error) {
      completion(std::nullopt, std::nullopt, std::move(error));
    } else {
      completion(std::move(gathered->body), std::move(gathered->response), std::nullopt);
    }
  };
  // At least 1 ms, so that a zero timeout is not read as no bound by after.
  const auto interval = std::max(request.timeoutInterval, std::chrono::milliseconds(1));
  // No total bound and no size bound: only connect, first byte and stall are limited, each by the
  // interval.
  const StreamLimits limits{interval, interval, interval, std::chrono::milliseconds(0), 0};
  return DataTask(std::make_shared<Transfer>(*this, request.url.absoluteString(), limits, std::move(handlers)));
}

StreamTask URLSession::streamTaskWithURL(const URL& url, StreamLimits limits, StreamHandlers handlers) {
  return StreamTask(std::make_shared<Transfer>(*this, url.absoluteString(), limits, std::move(handlers)));
}

// Makes the worker ahead of the first task; does nothing after invalidateAndCancel.
void URLSession::prepare() {
  std::lock_guard lock(workerMutex_);
  if (!worker_ && !invalidated_) worker_ = std::make_unique<Worker>();
}

void URLSession::submit(const std::shared_ptr<Transfer>& transfer) {
  bool ended = false, added = false;
  {
    std::lock_guard lock(workerMutex_);
    ended = invalidated_;
    if (!ended) {
      if (!worker_) worker_ = std::make_unique<Worker>();
      added = worker_->add(transfer);
    }
  }
  if (ended) {
    // These completions run on the thread that resumed the task.
    Worker::complete(*transfer, Error(kURLErrorDomain, urlerror::kCancelled, "The session has ended."));
  } else if (!added) {
    Worker::complete(*transfer, Error(kURLErrorDomain, urlerror::kUnknown, "Too many requests wait."));
  }
}

void URLSession::cancel(const std::shared_ptr<Transfer>& transfer) {
  std::lock_guard lock(workerMutex_);
  // Without a worker no transfer of this session is under way, so there is nothing to drop.
  if (worker_) worker_->cancel(transfer);
}

void URLSession::invalidateAndCancel() {
  std::unique_ptr<Worker> ending;
  {
    std::lock_guard lock(workerMutex_);
    invalidated_ = true;
    // The worker is destroyed when ending leaves scope, after the lock is released, so its join
    // does not hold workerMutex_; later submits complete with kCancelled.
    ending = std::move(worker_);
  }
}

}  // namespace quillmere::net
