// A session bus of the test's own: a dbus-daemon whose only service folder is
// the one given, so that services start on demand for real. While it lives,
// this process's DBUS_SESSION_BUS_ADDRESS names it, so programs the test
// starts talk to it too. Services it started end with it (they lose their bus).
// Needs GIO in the program (tests and benchmarks use it).
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace quillmere::testing {

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& serviceFolder) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::ofstream(folder_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>unix:dir=" << folder_.string() << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>" << serviceFolder.string() << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    std::string config = "--config-file=" + (folder_ / "bus.conf").string();
    const gchar* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(message);
    }
    char buffer[512];
    std::string line;
    while (line.find('\n') == std::string::npos) {
      ssize_t got = ::read(out, buffer, sizeof buffer);
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out);
    address_ = line.substr(0, line.find('\n'));
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    // Let a test's child that runs as another user reach the bus.
    std::filesystem::permissions(folder_, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                              ~std::filesystem::perms::group_write);
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.is_socket()) std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
    }
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    hadAddress_ = old != nullptr;
    if (hadAddress_) oldAddress_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~PrivateBus() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    hadAddress_ ? ::setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_.c_str(), 1)
                : ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // A connection of the test's own to this bus.
  GDBusConnection* connection() {
    if (connection_ == nullptr) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (connection_ == nullptr) throw std::runtime_error("cannot connect to the private bus");
    }
    return connection_;
  }

  // Variables for the environment of the services the bus starts from now on
  // (they inherit the bus's own environment otherwise).
  void setActivationEnvironment(const std::map<std::string, std::string>& variables) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : variables) g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
    GVariant* reply = callBus("UpdateActivationEnvironment", g_variant_new("(a{ss})", &builder));
    if (reply == nullptr) throw std::runtime_error("UpdateActivationEnvironment failed");
    g_variant_unref(reply);
  }

  // Services started from now on live in home: HOME and the XDG folders
  // TempHome uses (the runtime folder is made when missing), plus any
  // further variables given, which take precedence.
  void setActivationHome(const std::string& home, std::map<std::string, std::string> more = {}) {
    const std::filesystem::path runtime = std::filesystem::path(home) / ".runtime";
    if (!std::filesystem::exists(runtime)) {
      std::filesystem::create_directories(runtime);
      std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    }
    more.insert({{"HOME", home},
                 {"XDG_DATA_HOME", home + "/.local/share"},
                 {"XDG_CONFIG_HOME", home + "/.config"},
                 {"XDG_CACHE_HOME", home + "/.cache"},
                 {"XDG_RUNTIME_DIR", runtime.string()}});
    setActivationEnvironment(more);
  }

  // The process that owns name; 0 when nobody does.
  pid_t ownerOf(const char* name) {
    GVariant* reply = callBus("GetConnectionUnixProcessID", g_variant_new("(s)", name));
    if (reply == nullptr) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }

  // Writes an activation file for name that starts executable.
  static void writeServiceFile(const std::filesystem::path& folder, const std::string& name,
                               const std::filesystem::path& executable) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (name + ".service")) << "[D-BUS Service]\nName=" << name << "\nExec=" << executable.string()
                                                << "\n";
  }

 private:
  GVariant* callBus(const char* method, GVariant* parameters) {
    return g_dbus_connection_call_sync(connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       10000, nullptr, nullptr);
  }

  std::filesystem::path folder_;
  GPid pid_ = 0;
  std::string address_;
  std::string oldAddress_;
  bool hadAddress_ = false;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace quillmere::testing
