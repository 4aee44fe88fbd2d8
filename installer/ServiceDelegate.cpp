/*
 * Accepts connections for the installer service. Each new connection gets the interface table
 * shared by all connections and a fresh QuillmereInstaller built on the service's environment.
 * From platform version 13 on, it also gets a code-signing requirement naming the main application
 * and the service's own team. The connection is resumed only after all of that is set up. When the
 * team cannot be found, the connection is refused instead.
 */
#include "installer/ServiceDelegate.h"

#include <initializer_list>
#include <memory>
#include <string_view>

#include "installer/QuillmereInstaller.h"

namespace quillmere::installer {
namespace {

// The requirement for a client: the main application's identifier and the
// service's team, each in double quotes.
constexpr std::string_view kRequirementFormat =
    "identifier \"%@\" and anchor apple generic and certificate leaf[subject.OU] = \"%@\"";

// The format with each "%@" replaced by the next text, in order.
std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> texts) {
  // For example, "a%@b%@" with texts {x, y} gives "axby". A "%@" left over after the last text is
  // copied as it stands, and texts beyond the last "%@" are ignored.
  std::string result;
  auto text = texts.begin();
  for (std::size_t at = 0; at < format.size();) {
    if (format.compare(at, 2, "%@") == 0 && text != texts.end()) {
      result += *text++;
      at += 2;
    } else {
      result += format[at++];
    }
  }
  return result;
}

}  // namespace

bool ServiceDelegate::shouldAcceptNewConnection(xpc::Listener&, xpc::Connection& newConnection) {
  newConnection.setExportedInterface(interface_);
  newConnection.setExportedObject(
      std::shared_ptr<QuillmereInstallerProtocol>(std::make_shared<QuillmereInstaller>(environment_)));

  // Below version 13 the connection is served without any signing requirement.
  if (environment_.systemVersion.isAtLeast(13)) {
    std::optional<std::string> teamIdentifier;
    if (auto signingInformation = environment_.signingServices.copySelfSigningInformation()) {
      teamIdentifier = signingInformation->teamIdentifier;
    }
    // Without a team the requirement cannot name one, so the connection is refused rather than
    // served.
    if (!teamIdentifier || teamIdentifier->empty()) return false;
    std::string requirement = fillFormat(kRequirementFormat, {kMainApplicationBundleIdentifier, *teamIdentifier});
    if (requirement.empty()) return false;
    newConnection.setCodeSigningRequirement(std::move(requirement));
  }

  // Resumed last, because calls can arrive as soon as the connection resumes, so the exported
  // object and the requirement must already be in place.
  newConnection.resume();
  return true;
}

}  // namespace quillmere::installer
