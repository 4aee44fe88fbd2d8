#include "platform/net/URLSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace quillmere::net {

struct DataTask::State {
  State(URLSession& s, URLRequest r, DataTaskCompletion c)
      : session(s), request(std::move(r)), completion(std::move(c)) {}
  URLSession& session;
  URLRequest request;
  DataTaskCompletion completion;
  std::atomic<bool> resumed{false};
  Data body;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

namespace {

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
    default:
      return urlerror::kUnknown;
  }
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Data*>(user);
  body->insert(body->end(), data, data + size * count);
  return size * count;
}

}  // namespace

// One thread driving a curl multi handle; tasks reach it through a locked
// queue and a wake-up of the multi handle's poll.
struct URLSession::Worker {
  std::mutex mutex;
  std::deque<std::shared_ptr<DataTask::State>> pending;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::thread thread;
  std::map<CURL*, std::shared_ptr<DataTask::State>> loading;

  Worker() {
    initializeCurlOnce();
    multi = curl_multi_init();
    thread = std::thread([this] { run(); });
  }

  ~Worker() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    for (auto& [easy, state] : loading) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi);
  }

  void add(std::shared_ptr<DataTask::State> state) {
    {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(state));
    }
    curl_multi_wakeup(multi);
  }

  void start(std::shared_ptr<DataTask::State> state) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      complete(state, std::nullopt, Error(kURLErrorDomain, urlerror::kUnknown, "The request could not be made."));
      return;
    }
    const URLRequest& request = state->request;
    const long timeoutMs = static_cast<long>(std::max<std::int64_t>(request.timeoutInterval.count(), 1));
    curl_easy_setopt(easy, CURLOPT_URL, request.url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    // The time-out is an idle time-out: connecting, and then each stretch
    // without incoming bytes, may take at most that long.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeoutMs / 1000));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state->body);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->errorBuffer);
    loading.emplace(easy, state);
    curl_multi_add_handle(multi, easy);
  }

  static void complete(const std::shared_ptr<DataTask::State>& state, std::optional<HTTPURLResponse> response,
                       std::optional<Error> error) {
    DataTaskCompletion completion = std::move(state->completion);
    if (!completion) return;
    if (error) {
      completion(std::nullopt, std::nullopt, std::move(error));
    } else {
      completion(std::move(state->body), std::move(response), std::nullopt);
    }
  }

  void finish(CURL* easy, CURLcode result) {
    auto found = loading.find(easy);
    if (found == loading.end()) return;
    std::shared_ptr<DataTask::State> state = std::move(found->second);
    loading.erase(found);
    std::optional<HTTPURLResponse> response;
    std::optional<Error> error;
    if (result == CURLE_OK) {
      HTTPURLResponse r;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.statusCode);
      char* effective = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
      r.url = effective != nullptr ? effective : state->request.url.absoluteString();
      response = std::move(r);
    } else {
      std::string description = state->errorBuffer[0] != '\0' ? state->errorBuffer : curl_easy_strerror(result);
      error = Error(kURLErrorDomain, urlErrorCode(result), std::move(description));
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    complete(state, std::move(response), std::move(error));
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<DataTask::State>> starting;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        starting.swap(pending);
      }
      for (auto& state : starting) start(std::move(state));
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

void DataTask::resume() {
  if (!state_ || state_->resumed.exchange(true)) return;
  state_->session.submit(state_);
}

URLSession& URLSession::sharedSession() {
  static URLSession session;
  return session;
}

URLSession::URLSession() = default;
URLSession::~URLSession() = default;

DataTask URLSession::dataTaskWithRequest(URLRequest request, DataTaskCompletion completion) {
  return DataTask(std::make_shared<DataTask::State>(*this, std::move(request), std::move(completion)));
}

void URLSession::submit(std::shared_ptr<DataTask::State> state) {
  Worker* worker = nullptr;
  {
    std::lock_guard lock(workerMutex_);
    if (!worker_) worker_ = std::make_unique<Worker>();
    worker = worker_.get();
  }
  worker->add(std::move(state));
}

}  // namespace quillmere::net
