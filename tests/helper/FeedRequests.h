// Counting the helper's feed requests on a local server, once the shared
// session's loading worker has caught up.
#pragma once

#include <cstddef>
#include <future>

#include "platform/net/URLSession.h"
#include "tests/support/LocalHttpServer.h"

namespace quillmere::testing {

// Waits until the loading worker has finished what was started before.
inline void settleLoading(const LocalHttpServer& server) {
  std::promise<void> done;
  net::URLSession::sharedSession()
      .dataTaskWithRequest({*net::URL::URLWithString(server.baseUrl() + "settle")},
                           [&](auto, auto, auto) { done.set_value(); })
      .resume();
  done.get_future().wait();
}

inline size_t feedRequests(const LocalHttpServer& server) {
  size_t count = 0;
  for (const auto& head : server.requests()) count += head.rfind("GET /mac-2/latest ", 0) == 0;
  return count;
}

}  // namespace quillmere::testing
