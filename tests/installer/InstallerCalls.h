// Calling the installer service the way the main application does, from a
// test program signed as the main application, on a private bus.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/Error.h"
#include "platform/xpc/ErrorVariant.h"

namespace quillmere::installer::testing {

inline constexpr const char* kServiceName = "io.quillmere.Quillmere.Installer";
inline constexpr const char* kServicePath = "/io/quillmere/Quillmere/Installer";
inline constexpr const char* kServiceInterface = "io.quillmere.QuillmereInstallerProtocol";
// How long a test waits for the answer to a call.
inline constexpr int kCallTimeoutMs = 60000;

// What a call brought back: the reply's value, or the D-Bus error's text.
struct CallResult {
  GVariant* value = nullptr;  // the reply's first out argument, owned
  std::string busError;       // set when the call failed on the bus

  CallResult() = default;
  CallResult(const CallResult&) = delete;
  CallResult& operator=(const CallResult&) = delete;
  CallResult(CallResult&& other) noexcept : value(std::exchange(other.value, nullptr)), busError(std::move(other.busError)) {}
  CallResult& operator=(CallResult&& other) noexcept {
    std::swap(value, other.value);
    std::swap(busError, other.busError);
    return *this;
  }
  ~CallResult() {
    if (value != nullptr) g_variant_unref(value);
  }

  // The error the operation replied with, or none.
  std::optional<Error> error() const { return value ? xpc::errorFromVariant(value) : std::nullopt; }
  std::int64_t status() const { return value ? g_variant_get_int64(value) : -1; }
};

inline CallResult callService(GDBusConnection* bus, const char* method, GVariant* arguments, const char* replyType) {
  CallResult result;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kServiceName, kServicePath, kServiceInterface, method, arguments,
                                                G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &error);
  if (reply == nullptr) {
    result.busError = error->message;
    g_error_free(error);
    return result;
  }
  result.value = g_variant_get_child_value(reply, 0);
  g_variant_unref(reply);
  return result;
}

// A call whose answer arrives later, through this thread's default main
// context: done once it has come, with the reply or the D-Bus error's text.
struct PendingCall {
  GVariant* reply = nullptr;  // owned
  std::string error;
  bool done = false;

  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (reply != nullptr) g_variant_unref(reply);
  }
};

// Sends the call (without arguments) and returns at once; pending must stay
// until it is done.
inline void callServiceLater(GDBusConnection* bus, const char* method, const char* replyType, PendingCall& pending) {
  g_dbus_connection_call(
      bus, kServiceName, kServicePath, kServiceInterface, method, nullptr, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* into = static_cast<PendingCall*>(data);
        GError* error = nullptr;
        into->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error != nullptr) {
          into->error = error->message;
          g_error_free(error);
        }
        into->done = true;
      },
      &pending);
}

inline CallResult addDictionary(GDBusConnection* bus, const std::string& pack, bool withSpelling) {
  return callService(bus, "AddDictionary", g_variant_new("(sb)", pack.c_str(), withSpelling), "(a{sv})");
}
inline CallResult removeDictionary(GDBusConnection* bus, const std::string& pack) {
  return callService(bus, "RemoveDictionary", g_variant_new("(s)", pack.c_str()), "(a{sv})");
}
inline CallResult checkProtectedFilesAccess(GDBusConnection* bus) {
  return callService(bus, "CheckProtectedFilesAccess", nullptr, "(x)");
}

// Installer error of the description, with an underlying error or without.
inline ::testing::AssertionResult isInstallerError(const std::optional<Error>& error, const char* description,
                                                   bool withUnderlying) {
  if (!error) return ::testing::AssertionFailure() << "no error";
  if (error->domain != kInstallerErrorDomain || error->code != 1 || error->description != description) {
    return ::testing::AssertionFailure() << error->domain << " " << error->code << " " << error->description;
  }
  if (static_cast<bool>(error->underlying) != withUnderlying) {
    return ::testing::AssertionFailure() << (withUnderlying ? "no underlying error" : "an underlying error");
  }
  return ::testing::AssertionSuccess();
}

// Asks the bus to start the service now (it starts on demand anyway); true
// once it runs.
inline bool startService(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "StartServiceByName",
                                                g_variant_new("(su)", kServiceName, 0u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace quillmere::installer::testing
