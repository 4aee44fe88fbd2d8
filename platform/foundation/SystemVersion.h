// The platform version the programs behave as. It is a build setting; tests
// make one with any major version they need.
#pragma once

#include "quillmere/BuildSettings.h"

namespace quillmere {

class SystemVersion {
 public:
  explicit SystemVersion(int major = build::kPlatformVersion) : major_(major) {}
  // Whether the running version is at least major.0.0.
  bool isAtLeast(int major) const { return major_ >= major; }
  int major() const { return major_; }

 private:
  int major_;
};

}  // namespace quillmere
