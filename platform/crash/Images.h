// The executable and libraries loaded in this process, so that the return
// addresses of a report can be matched to code: each image's load address,
// size, GNU build ID and path.
#pragma once

#include <string>

namespace quillmere::crash {

// One report line per loaded image:
//   image 0x<load address> 0x<size> <build ID in hex, or -> <path>
std::string describeLoadedImages();

}  // namespace quillmere::crash
