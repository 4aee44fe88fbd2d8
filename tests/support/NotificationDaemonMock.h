// python-dbusmock's notification daemon on the test's session bus (the test
// runs inside a private bus): start it, read the calls it received, make it
// send signals as a notification service would.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifications/UserNotificationCenter.h"

namespace quillmere::testing {

class NotificationDaemonMock {
 public:
  NotificationDaemonMock() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) throw std::runtime_error("no session bus");
    const gchar* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &pid_, &error)) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(message);
    }
    for (int i = 0; i < 200 && !serviceIsOnTheBus(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!serviceIsOnTheBus()) throw std::runtime_error("the notification daemon mock did not start");
  }

  ~NotificationDaemonMock() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
    // Wait until the name is gone, so that the next test starts clean.
    for (int i = 0; i < 200 && serviceIsOnTheBus(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    g_object_unref(bus_);
  }

  // The arguments of each call of method, each printed as "a, b, c".
  std::vector<std::string> calls(const char* method) {
    std::vector<std::string> out;
    GVariant* reply = mockCall("GetMethodCalls", g_variant_new("(s)", method), G_VARIANT_TYPE("(a(tav))"));
    if (reply == nullptr) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(tav))", &iter);
    guint64 time = 0;
    GVariantIter* args = nullptr;
    while (g_variant_iter_next(iter, "(tav)", &time, &args)) {
      std::string line;
      GVariant* arg = nullptr;
      while (g_variant_iter_next(args, "v", &arg)) {
        gchar* text = g_variant_print(arg, TRUE);
        if (!line.empty()) line += ", ";
        line += text;
        g_free(text);
        g_variant_unref(arg);
      }
      g_variant_iter_free(args);
      out.push_back(line);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  // Waits (running nothing but time) until method has been called count times.
  bool waitForCalls(const char* method, size_t count) {
    for (int i = 0; i < 400; ++i) {
      if (calls(method).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  void clearCalls() {
    if (GVariant* reply = mockCall("ClearCalls", nullptr, nullptr)) g_variant_unref(reply);
  }

  // The service tells its clients that the user chose an action of a notice.
  void invokeAction(guint32 id, const std::string& key) {
    emit("ActionInvoked", "us", g_variant_new_uint32(id), g_variant_new_string(key.c_str()));
  }
  // The service tells its clients that a notice went away (2: dismissed).
  void closeFromService(guint32 id) {
    emit("NotificationClosed", "uu", g_variant_new_uint32(id), g_variant_new_uint32(2));
  }

 private:
  void emit(const char* name, const char* signature, GVariant* first, GVariant* second) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", first);
    g_variant_builder_add(&args, "v", second);
    GVariant* reply = mockCall(
        "EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", name, signature, &args), nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  bool serviceIsOnTheBus() {
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has;
  }

  GVariant* mockCall(const char* method, GVariant* parameters, const GVariantType* replyType) {
    return g_dbus_connection_call_sync(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.DBus.Mock", method, parameters, replyType,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  GPid pid_ = 0;
};

// Runs the default main context until done() holds or about 20 s have passed.
inline bool runMainContextUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A suite that shares one daemon mock and gives each test a fresh Delegate
// set on the default center; notices left shown are removed after each test.
// The delegate is made in SetUp, after the fixture's own members.
template <class Delegate>
class NotificationCenterFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon = new NotificationDaemonMock; }
  static void TearDownTestSuite() {
    delete daemon;
    daemon = nullptr;
  }
  void SetUp() override {
    delegate = std::make_shared<Delegate>();
    center().setDelegate(delegate);
    daemon->clearCalls();
  }
  void TearDown() override {
    for (const auto& shown : center().deliveredNotifications()) center().removeDeliveredNotification(shown);
    center().setDelegate({});
    delegate.reset();
  }

  static notifications::UserNotificationCenter& center() {
    return notifications::UserNotificationCenter::defaultUserNotificationCenter();
  }

  static inline NotificationDaemonMock* daemon = nullptr;
  std::shared_ptr<Delegate> delegate;
};

}  // namespace quillmere::testing
