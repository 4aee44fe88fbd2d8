// Folders inside the user's Library folder that more than one of the
// installer's steps names.
#pragma once

namespace quillmere::installer {

// Where the packs are kept; a link whose destination holds this text leads
// into a pack.
inline constexpr const char* kPacksFolder = "Application Support/io.quillmere.Quillmere/Packs";
// The Dictionary app's container Library folder.
inline constexpr const char* kDictionaryContainerFolder = "Containers/com.apple.Dictionary/Data/Library/";

}  // namespace quillmere::installer
