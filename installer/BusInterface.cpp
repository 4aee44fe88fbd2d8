#include "installer/BusInterface.h"

#include "installer/QuillmereInstallerProtocol.h"
#include "platform/xpc/ErrorVariant.h"

namespace quillmere::installer {
namespace {

using Protocol = QuillmereInstallerProtocol;

// Replies that answer the bus call: an error or none as the a{sv} map, a
// status as x.
ErrorReply errorReply(const xpc::Reply& reply) {
  return [reply](const std::optional<Error>& error) { reply.send(g_variant_new("(@a{sv})", xpc::errorToVariant(error))); };
}

StatusReply statusReply(const xpc::Reply& reply) {
  return [reply](std::int64_t status) { reply.send(g_variant_new("(x)", static_cast<gint64>(status))); };
}

// The text argument at index of a call's arguments.
std::optional<std::string> textArgument(GVariant* arguments, gsize index) {
  GVariant* child = g_variant_get_child_value(arguments, index);
  std::string text = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  return text;
}

const xpc::Argument kErrorOut{"error", "a{sv}"};

}  // namespace

const xpc::Interface& quillmereInstallerProtocolInterface() {
  // One entry per operation offered over the bus: the bus method, its in and
  // out arguments, and how the call is passed on. A D-Bus text is always
  // present, so a pack name arrives as a text (perhaps empty), never missing.
  static const xpc::Interface interface =
      xpc::Interface(kProtocolInterfaceName)
          .method<Protocol>("RecreateSymlinks", {}, {kErrorOut},
                            [](Protocol& installer, GVariant*, const xpc::Reply& reply) {
                              installer.recreateSymlinksWithReply(errorReply(reply));
                            })
          .method<Protocol>("ClearCaches", {}, {kErrorOut},
                            [](Protocol& installer, GVariant*, const xpc::Reply& reply) {
                              installer.clearCachesWithReply(errorReply(reply));
                            })
          .method<Protocol>("AddDictionary", {{"packName", "s"}, {"withSpelling", "b"}}, {kErrorOut},
                            [](Protocol& installer, GVariant* arguments, const xpc::Reply& reply) {
                              GVariant* flag = g_variant_get_child_value(arguments, 1);
                              const bool withSpelling = g_variant_get_boolean(flag);
                              g_variant_unref(flag);
                              installer.addDictionary(textArgument(arguments, 0), withSpelling, errorReply(reply));
                            })
          .method<Protocol>("RemoveDictionary", {{"packName", "s"}}, {kErrorOut},
                            [](Protocol& installer, GVariant* arguments, const xpc::Reply& reply) {
                              installer.removeDictionary(textArgument(arguments, 0), errorReply(reply));
                            })
          .method<Protocol>("CheckProtectedFilesAccess", {}, {{"status", "x"}},
                            [](Protocol& installer, GVariant*, const xpc::Reply& reply) {
                              installer.checkProtectedFilesAccessWithReply(statusReply(reply));
                            });
  return interface;
}

}  // namespace quillmere::installer
