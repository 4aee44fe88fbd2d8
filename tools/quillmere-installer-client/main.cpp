// A client of the installer service that stands for the main application:
// it calls one operation over the session bus and prints the reply.
//
//   quillmere-installer-client recreate-symlinks | clear-caches |
//                              add <pack> [--spelling] | remove <pack> | check-protected
//
// The reply is printed as a GVariant text ("{}" when an operation reports no
// error). A D-Bus error is printed on standard error, with exit status 1.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kBusName = "io.quillmere.Quillmere.Installer";
constexpr const char* kObjectPath = "/io/quillmere/Quillmere/Installer";
constexpr const char* kInterface = "io.quillmere.QuillmereInstallerProtocol";

int usage() {
  std::fputs(
      "usage: quillmere-installer-client recreate-symlinks | clear-caches | add <pack> [--spelling] | "
      "remove <pack> | check-protected\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const char* method = nullptr;
  GVariant* arguments = nullptr;
  const char* replyType = "(a{sv})";
  if (command == "recreate-symlinks" && argc == 2) {
    method = "RecreateSymlinks";
  } else if (command == "clear-caches" && argc == 2) {
    method = "ClearCaches";
  } else if (command == "add" && (argc == 3 || (argc == 4 && std::strcmp(argv[3], "--spelling") == 0))) {
    method = "AddDictionary";
    arguments = g_variant_new("(sb)", argv[2], argc == 4);
  } else if (command == "remove" && argc == 3) {
    method = "RemoveDictionary";
    arguments = g_variant_new("(s)", argv[2]);
  } else if (command == "check-protected" && argc == 2) {
    method = "CheckProtectedFilesAccess";
    replyType = "(x)";
  } else {
    return usage();
  }

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* reply = nullptr;
  if (bus != nullptr) {
    reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, method, arguments,
                                        G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  } else if (arguments != nullptr) {
    g_variant_unref(g_variant_ref_sink(arguments));
  }
  if (reply == nullptr) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    if (remote != nullptr) g_dbus_error_strip_remote_error(error);
    std::fprintf(stderr, "%s%s%s\n", remote ? remote : "", remote ? ": " : "", error->message);
    g_free(remote);
    g_error_free(error);
    return 1;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  gchar* text = g_variant_print(value, FALSE);
  std::printf("%s\n", text);
  g_free(text);
  g_variant_unref(value);
  g_variant_unref(reply);
  g_object_unref(bus);
  return 0;
}
