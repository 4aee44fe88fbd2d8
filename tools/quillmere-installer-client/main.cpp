// A client of the installer service that stands for the main application:
// it calls one operation over the session bus and prints the reply.
//
//   quillmere-installer-client recreate-symlinks | clear-caches |
//                              add <pack> [--spelling] | remove <pack> | check-protected
//
// The reply is printed as a GVariant text on standard output. Exit status:
//   0  the operation reported no error ("{}"), or the probe answered its status;
//   1  the operation answered an error map, which is printed;
//   2  no answer: the bus or the call failed (the D-Bus error is printed on
//      standard error), or the arguments are wrong.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kBusName = "io.quillmere.Quillmere.Installer";
constexpr const char* kObjectPath = "/io/quillmere/Quillmere/Installer";
constexpr const char* kInterface = "io.quillmere.QuillmereInstallerProtocol";

constexpr int kNoError = 0;
constexpr int kErrorMap = 1;
constexpr int kNoAnswer = 2;

int usage() {
  std::fputs(
      "usage: quillmere-installer-client recreate-symlinks | clear-caches | add <pack> [--spelling] | "
      "remove <pack> | check-protected\n",
      stderr);
  return kNoAnswer;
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
    if (bus != nullptr) g_object_unref(bus);
    return kNoAnswer;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  gchar* text = g_variant_print(value, FALSE);
  std::printf("%s\n", text);
  const bool isErrorMap = g_variant_is_of_type(value, G_VARIANT_TYPE_VARDICT) && g_variant_n_children(value) > 0;
  g_free(text);
  g_variant_unref(value);
  g_variant_unref(reply);
  g_object_unref(bus);
  return isErrorMap ? kErrorMap : kNoError;
}
