// The running program's signing identifier, as its signing note records it.
#pragma once

#include <string>

namespace quillmere::crash {

// Empty when the program carries no signing note.
std::string ownSigningIdentifier();

}  // namespace quillmere::crash
