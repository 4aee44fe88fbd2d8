// Delivery of the reports waiting in a spool folder.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/crash/Endpoint.h"
#include "platform/foundation/Descriptor.h"

namespace quillmere::crash {

struct SendSummary {
  int accepted = 0;    // accepted (2xx) and removed
  int rejected = 0;    // refused for good (4xx but 408 and 429) and removed
  int deferred = 0;    // answered with a status that may change (408, 429, 5xx, ...); kept
  int malformed = 0;   // not a report that can be read (cut short, garbled, too large); removed unsent
  int pruned = 0;      // over the spool's count or age limit; removed unsent
  bool transportFailed = false;  // no answer at all; the run stopped there
};

// Prunes the spool folder (an open descriptor, see Spool.h), then sends its
// reports, oldest first, and removes each one the endpoint accepts or
// refuses for good. Stops before the next report once `stop` is set; aborts a
// transfer in progress once `abort` is set. Runs on the calling thread.
SendSummary sendPendingReports(const Endpoint& endpoint, int folder, const std::atomic<bool>& stop,
                               const std::atomic<bool>& abort);

// Runs sendPendingReports on a thread of its own.
class BackgroundSender {
 public:
  BackgroundSender(Endpoint endpoint, Descriptor folder);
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
