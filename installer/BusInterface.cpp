#include "installer/BusInterface.h"

#include <functional>
#include <variant>

#include "installer/OperationLock.h"
#include "installer/QuillmereInstallerProtocol.h"
#include "platform/xpc/ErrorVariant.h"

namespace quillmere::installer {
namespace {

using Protocol = QuillmereInstallerProtocol;
using Handler = std::function<void(Protocol&, GVariant*, const xpc::Reply&)>;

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

// The operation run while the operation lock is held, from before it starts
// until after it has replied. A call that cannot have the lock runs nothing
// and is answered with the installer error the operation itself fails with
// (failure), the lock's error underneath.
Handler holdingOperationLock(std::chrono::milliseconds wait, const char* failure, Handler operation) {
  return [wait, failure, operation = std::move(operation)](Protocol& installer, GVariant* arguments,
                                                           const xpc::Reply& reply) {
    std::variant<OperationLock, Error> lock = OperationLock::acquire(wait);
    if (const Error* error = std::get_if<Error>(&lock)) {
      errorReply(reply)(installerError(failure, *error));
      return;
    }
    operation(installer, arguments, reply);
  };
}

}  // namespace

xpc::Interface quillmereInstallerProtocolInterface(std::chrono::milliseconds operationLockWait) {
  const auto exclusive = [operationLockWait](const char* failure, Handler operation) {
    return holdingOperationLock(operationLockWait, failure, std::move(operation));
  };
  // One entry per operation offered over the bus: the bus method, its in and
  // out arguments, and how the call is passed on. A D-Bus text is always
  // present, so a pack name arrives as a text (perhaps empty), never missing.
  // A refused lock fails an install or removal as its first step (the pack
  // links) fails, and the cache clearing as a cache folder that cannot go.
  return xpc::Interface(kProtocolInterfaceName)
      .method<Protocol>("RecreateSymlinks", {}, {kErrorOut},
                        exclusive(kCouldntUpdateInstalledDictionaries,
                                  [](Protocol& installer, GVariant*, const xpc::Reply& reply) {
                                    installer.recreateSymlinksWithReply(errorReply(reply));
                                  }))
      .method<Protocol>("ClearCaches", {}, {kErrorOut},
                        exclusive(kCouldntClearDictionaryCaches,
                                  [](Protocol& installer, GVariant*, const xpc::Reply& reply) {
                                    installer.clearCachesWithReply(errorReply(reply));
                                  }))
      .method<Protocol>("AddDictionary", {{"packName", "s"}, {"withSpelling", "b"}}, {kErrorOut},
                        exclusive(kCouldntUpdateInstalledDictionaries,
                                  [](Protocol& installer, GVariant* arguments, const xpc::Reply& reply) {
                                    GVariant* flag = g_variant_get_child_value(arguments, 1);
                                    const bool withSpelling = g_variant_get_boolean(flag);
                                    g_variant_unref(flag);
                                    installer.addDictionary(textArgument(arguments, 0), withSpelling,
                                                            errorReply(reply));
                                  }))
      .method<Protocol>("RemoveDictionary", {{"packName", "s"}}, {kErrorOut},
                        exclusive(kCouldntUpdateInstalledDictionaries,
                                  [](Protocol& installer, GVariant* arguments, const xpc::Reply& reply) {
                                    installer.removeDictionary(textArgument(arguments, 0), errorReply(reply));
                                  }))
      // The probe only reads, so it never waits for another process.
      .method<Protocol>("CheckProtectedFilesAccess", {}, {{"status", "x"}},
                        [](Protocol& installer, GVariant*, const xpc::Reply& reply) {
                          installer.checkProtectedFilesAccessWithReply(statusReply(reply));
                        });
}

}  // namespace quillmere::installer
