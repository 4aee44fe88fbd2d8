/*
 * Checks how ServiceDelegate decides on a new connection from the platform version and the
 * service's own signing information. Each case builds a fresh environment whose signing services
 * return what the case gives, asks the delegate about a connection, and reads back whether it was
 * accepted, whether it was resumed, and which code signing requirement it was given. The last
 * tests parse that requirement and look at the protocol and object each accepted connection
 * exports.
 */
#include "installer/ServiceDelegate.h"

#include <gtest/gtest.h>

#include "installer/BusInterface.h"
#include "installer/QuillmereInstaller.h"
#include "platform/xpc/CodeSigning.h"

namespace quillmere::installer {
namespace {

// Signing services that report what the test says.
class GivenSigning : public xpc::SigningServices {
 public:
  explicit GivenSigning(std::optional<xpc::SigningInformation> information) : information_(std::move(information)) {}
  // Returns the stored value on every call; std::nullopt is how a case says the service's own
  // signing information could not be read.
  std::optional<xpc::SigningInformation> copySelfSigningInformation() const override { return information_; }

 private:
  std::optional<xpc::SigningInformation> information_;
};

struct Outcome {
  bool accepted;
  std::optional<std::string> requirement;
};

// Builds a new delegate per call, so no case sees another's version or signing. An accepted
// connection must be resumed and a refused one left unresumed, whatever the version.
Outcome accept(int version, std::optional<xpc::SigningInformation> own, xpc::Connection& connection) {
  SystemVersion systemVersion(version);
  GivenSigning signing(std::move(own));
  InstallerEnvironment environment{systemVersion, preferences::fileStore(), signing};
  ServiceDelegate delegate(environment);
  xpc::Listener listener("io.quillmere.Test.Unused", "/unused");
  bool accepted = delegate.shouldAcceptNewConnection(listener, connection);
  EXPECT_EQ(connection.isResumed(), accepted);
  return {accepted, connection.codeSigningRequirement()};
}

const xpc::SigningInformation kSigned{"io.quillmere.Quillmere.Installer", "T1"};

TEST(ServiceDelegate, AcceptsAndRequiresByVersionAndOwnTeam) {
  // The requirement names the main application's identifier, not the installer's own, and takes
  // its team from the service's own note.
  const std::string requirementT1 =
      "identifier \"io.quillmere.Quillmere\" and anchor apple generic and certificate leaf[subject.OU] = \"T1\"";
  struct Case {
    int version;
    std::optional<xpc::SigningInformation> own;
    Outcome expected;
  };
  // From 13 on a team is needed: a missing team, an empty team, empty information or unreadable
  // own code each refuse, with no requirement set.
  const Case cases[] = {
      {12, std::nullopt, {true, std::nullopt}},  // before 13 nothing is read or required
      {12, kSigned, {true, std::nullopt}},
      {13, kSigned, {true, requirementT1}},
      {27, kSigned, {true, requirementT1}},
      {13, xpc::SigningInformation{"io.quillmere.Quillmere.Installer", std::nullopt}, {false, std::nullopt}},
      {27, xpc::SigningInformation{"io.quillmere.Quillmere.Installer", ""}, {false, std::nullopt}},
      {27, xpc::SigningInformation{}, {false, std::nullopt}},  // no note at all
      {27, std::nullopt, {false, std::nullopt}},               // own code unreadable
  };
  for (const auto& c : cases) {
    // A fresh connection per case, so a requirement set by an earlier case cannot show up in a
    // later one.
    xpc::Connection connection(":1.1");
    Outcome outcome = accept(c.version, c.own, connection);
    EXPECT_EQ(outcome.accepted, c.expected.accepted) << c.version;
    EXPECT_EQ(outcome.requirement, c.expected.requirement) << c.version;
  }
}

TEST(ServiceDelegate, TheRequirementNamesTheMainApplicationAndTheOwnTeam) {
  xpc::Connection connection(":1.1");
  accept(27, xpc::SigningInformation{"io.quillmere.Quillmere.Installer", "AB12CD34EF"}, connection);
  ASSERT_TRUE(connection.codeSigningRequirement());
  EXPECT_EQ(xpc::parseRequirement(*connection.codeSigningRequirement()),
            (xpc::Requirement{"io.quillmere.Quillmere", "AB12CD34EF"}));
}

TEST(ServiceDelegate, EachConnectionExportsTheProtocolWithAnInstallerOfItsOwn) {
  xpc::Connection first(":1.1"), second(":1.2");
  accept(27, kSigned, first);
  accept(27, kSigned, second);
  for (const xpc::Connection* connection : {&first, &second}) {
    ASSERT_TRUE(connection->exportedInterface());
    EXPECT_EQ(connection->exportedInterface()->name(), "io.quillmere.QuillmereInstallerProtocol");
    EXPECT_EQ(connection->exportedObjectType(), std::type_index(typeid(QuillmereInstallerProtocol)));
    // The exported object is held as the protocol type; the cast shows it is a QuillmereInstaller
    // underneath.
    EXPECT_NE(dynamic_cast<QuillmereInstaller*>(static_cast<QuillmereInstallerProtocol*>(connection->exportedObject().get())),
              nullptr);
  }
  // Two distinct objects, so the two connections share no installer state.
  EXPECT_NE(first.exportedObject(), second.exportedObject());
}

}  // namespace
}  // namespace quillmere::installer
