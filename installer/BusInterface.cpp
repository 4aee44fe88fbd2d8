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

[[maybe_unused]] StatusReply statusReply(const xpc::Reply& reply) {
  return [reply](std::int64_t status) { reply.send(g_variant_new("(x)", static_cast<gint64>(status))); };
}

// The text argument at index of a call's arguments.
[[maybe_unused]] std::optional<std::string> textArgument(GVariant* arguments, gsize index) {
  GVariant* child = g_variant_get_child_value(arguments, index);
  std::string text = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  return text;
}

const xpc::Argument kErrorOut{"error", "a{sv}"};

}  // namespace

const xpc::Interface& quillmereInstallerProtocolInterface() {
  // One entry per operation offered over the bus; an operation is listed here
  // once it is written. An entry names the bus method, its in and out
  // arguments, and passes the call on, for example:
  //   .method<Protocol>("RemoveDictionary", {{"packName", "s"}}, {kErrorOut},
  //                     [](Protocol& installer, GVariant* arguments, const xpc::Reply& reply) {
  //                       installer.removeDictionary(textArgument(arguments, 0), errorReply(reply));
  //                     })
  // (a Boolean argument: g_variant_get_boolean of that child; a status reply: statusReply).
  static const xpc::Interface interface =
      xpc::Interface(kProtocolInterfaceName)
          .method<Protocol>("RecreateSymlinks", {}, {kErrorOut},
                            [](Protocol& installer, GVariant*, const xpc::Reply& reply) {
                              installer.recreateSymlinksWithReply(errorReply(reply));
                            })
          .method<Protocol>("ClearCaches", {}, {kErrorOut},
                            [](Protocol& installer, GVariant*, const xpc::Reply& reply) {
                              installer.clearCachesWithReply(errorReply(reply));
                            });
  return interface;
}

}  // namespace quillmere::installer
