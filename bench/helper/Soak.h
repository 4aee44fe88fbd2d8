// The helper program under sustained use; see Soak.cpp.
#pragma once

#include <chrono>
#include <string>

namespace quillmere::testing {
class AudioHost;
}

namespace quillmere::bench {

struct SoakSettings {
  std::chrono::seconds duration{600};
  int webSocketClients = 32;
  int httpClients = 32;
  // Each client waits a random time between its plays, this long on average.
  std::chrono::milliseconds meanGap{100};
};

// Runs the soak against the helper program, whose audio base URL must name
// host, with audioFile as the real audio, and prints its figures.
int soak(const char* program, testing::AudioHost& host, const std::string& audioFile, const SoakSettings& settings);

}  // namespace quillmere::bench
