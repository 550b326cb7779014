// Owner-only files written in one step, shredding, and wiping memory.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace qy {

// Replaces the target whole with mode 0600 through target + ".new".
// Raises "could not write " + file name when the file cannot be written.
void writePrivateFile(const std::filesystem::path& target, const std::string& contents);

// Overwrites the file with zeros once and deletes it; never raises.
void shred(const std::filesystem::path& target) noexcept;

namespace keys {
// Zeroes memory in a way the optimiser keeps.
void wipe(void* data, std::size_t count) noexcept;
void wipe(std::string& text) noexcept;
}  // namespace keys

}  // namespace qy
