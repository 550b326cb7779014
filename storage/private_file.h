// Owner-only files written in one step, shredding, and wiping memory.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace qy {

// Replaces the target whole with mode 0600 through target + ".new", made afresh (never
// through a link), synced, then renamed into place and the folder synced.
// Raises "could not write " + file name when the file cannot be written; a temporary
// file it leaves is shredded.
void writePrivateFile(const std::filesystem::path& target, const std::string& contents);

// Overwrites the file with zeros once and deletes it; never raises. A link at the path is
// removed, its target left alone.
void shred(const std::filesystem::path& target) noexcept;

namespace keys {
// Zeroes memory in a way the optimiser keeps.
void wipe(void* data, std::size_t count) noexcept;
void wipe(std::string& text) noexcept;
}  // namespace keys

}  // namespace qy
