// Delivery of the reports waiting in a spool folder.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/crash/Endpoint.h"

namespace quillmere::crash {

struct SendSummary {
  int accepted = 0;  // sent, accepted (2xx) and removed
  int refused = 0;   // answered with another status; kept
  bool transportFailed = false;  // no answer at all; the run stopped there
};

// Sends every complete report in `folder`, oldest name first, and removes
// each one the endpoint accepts. Stops before the next report once `stop` is
// set; aborts a transfer in progress once `abort` is set. Runs on the
// calling thread.
SendSummary sendPendingReports(const Endpoint& endpoint, const std::filesystem::path& folder,
                               const std::atomic<bool>& stop, const std::atomic<bool>& abort);

// Runs sendPendingReports on a thread of its own.
class BackgroundSender {
 public:
  BackgroundSender(Endpoint endpoint, std::filesystem::path folder);
  ~BackgroundSender();  // finish(2 s)
  BackgroundSender(const BackgroundSender&) = delete;
  BackgroundSender& operator=(const BackgroundSender&) = delete;

  // True once the thread has nothing more to do.
  bool waitUntilDone(std::chrono::milliseconds timeout);

  // Lets the report being sent finish, sends no further one, and waits at
  // most `timeout` for the thread. A transfer still running then is aborted
  // and the thread is left to end on its own; its report stays for the next
  // start.
  void finish(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quillmere::crash
