// A private session bus for the whole test program, for tests whose code
// posts on the process's shared session connection: GLib opens that one once
// and keeps it, so the bus it names must outlive every test. While it lives,
// DBUS_SESSION_BUS_ADDRESS names it (programs the tests start use it too).
// It starts no services.
//
// Use: ::testing::AddGlobalTestEnvironment(new quillmere::testing::ProgramBus)
// at namespace scope; ProgramBus::address() names the bus.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/PrivateBus.h"

namespace quillmere::testing {

class ProgramBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus() = std::make_unique<PrivateBus>(std::filesystem::temp_directory_path() / "quillmere-no-services");
  }
  void TearDown() override {
    // The shared connection ends its process when its bus goes away; by now
    // nothing needs it.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
    bus().reset();
  }

  static const std::string& address() { return bus()->address(); }

 private:
  static std::unique_ptr<PrivateBus>& bus() {
    static std::unique_ptr<PrivateBus> instance;
    return instance;
  }
};

}  // namespace quillmere::testing
