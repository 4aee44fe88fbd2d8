// Many clients of the installer service calling at the same time, each on a
// thread of its own, mixing the protected-file probe with rebuilds; what
// every call brought back, counted by outcome. The calling program must be
// signed as the main application.
#pragma once

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/xpc/ErrorVariant.h"
#include "tests/installer/InstallerCalls.h"

namespace quillmere::installer::testing {

// How a client reaches the service.
enum class ClientKind {
  // One bus connection for all its calls, sent to the bus name.
  BusName,
  // A new bus connection for each call, as a program started per call has.
  ConnectionPerCall,
  // A GDBusProxy: the call goes to the unique name of the process that owned
  // the bus name when the proxy last heard, as generated client code does;
  // between calls the client hears of new owners.
  Proxy,
};

// The outcome texts, and how many calls had each:
//   "status <n>"                      a probe's answer
//   "no error"                        a rebuild that succeeded
//   "<description> / <cause> / ..."   a rebuild's error, its causes after it
//   "<method> failed: <D-Bus error name>: <message>"   no answer
using Outcomes = std::map<std::string, int>;

namespace detail {

inline GDBusConnection* connectTo(const std::string& address, GError** error) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

inline void closeConnection(GDBusConnection* bus) {
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

inline std::string outcomeOf(bool probe, GVariant* value) {
  if (probe) return "status " + std::to_string(g_variant_get_int64(value));
  const std::optional<Error> answered = xpc::errorFromVariant(value);
  if (!answered) return "no error";
  std::string text = answered->description;
  for (auto cause = answered->underlying; cause; cause = cause->underlying) text += " / " + cause->description;
  return text;
}

// One client: calls one after the other, every probeEvery-th (counted from
// index) the probe, the others RecreateSymlinks.
inline void runClient(const std::string& address, int index, int calls, int probeEvery, ClientKind kind,
                      std::mutex& mutex, Outcomes& outcomes) {
  const auto add = [&](const std::string& outcome) {
    std::lock_guard lock(mutex);
    ++outcomes[outcome];
  };
  // The client's own main context, where its proxy hears of new owners.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* bus = kind == ClientKind::ConnectionPerCall ? nullptr : connectTo(address, &error);
  GDBusProxy* proxy = nullptr;
  if (bus != nullptr && kind == ClientKind::Proxy) {
    proxy = g_dbus_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, kServiceName, kServicePath,
                                  kServiceInterface, nullptr, &error);
  }
  for (int call = 0; call < calls && error == nullptr; ++call) {
    while (g_main_context_iteration(context, FALSE)) {
    }
    GDBusConnection* own = kind == ClientKind::ConnectionPerCall ? connectTo(address, &error) : nullptr;
    if (error != nullptr) break;
    const bool probe = probeEvery > 0 && (call + index) % probeEvery == 0;
    const char* method = probe ? "CheckProtectedFilesAccess" : "RecreateSymlinks";
    GVariant* reply =
        proxy != nullptr
            ? g_dbus_proxy_call_sync(proxy, method, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error)
            : g_dbus_connection_call_sync(own != nullptr ? own : bus, kServiceName, kServicePath, kServiceInterface,
                                          method, nullptr, G_VARIANT_TYPE(probe ? "(x)" : "(a{sv})"),
                                          G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (own != nullptr) closeConnection(own);
    if (reply == nullptr) {
      gchar* remote = g_dbus_error_get_remote_error(error);
      add(std::string(method) + " failed: " + (remote ? remote : g_quark_to_string(error->domain)) + ": " +
          error->message);
      g_free(remote);
      g_clear_error(&error);
      continue;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    add(outcomeOf(probe, value));
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (error != nullptr) {
    add(std::string("no client: ") + error->message);
    g_error_free(error);
  }
  if (proxy != nullptr) g_object_unref(proxy);
  if (bus != nullptr) closeConnection(bus);
  // The proxy's subscriptions let go of their data in this context.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace detail

// Runs clients at once on the bus at address, each making calls calls, and
// counts what they brought back.
inline Outcomes runConcurrentClients(const std::string& address, int clients, int calls, int probeEvery,
                                     ClientKind kind) {
  std::mutex mutex;
  Outcomes outcomes;
  std::vector<std::thread> threads;
  for (int index = 0; index < clients; ++index) {
    threads.emplace_back(detail::runClient, address, index, calls, probeEvery, kind, std::ref(mutex),
                         std::ref(outcomes));
  }
  for (auto& thread : threads) thread.join();
  return outcomes;
}

}  // namespace quillmere::installer::testing
