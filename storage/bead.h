// The key/value store: held whole in memory, written through to one private file.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qy {

class Bead {
public:
  // The data folder, created and set to 0700 on every call: on Linux $XDG_DATA_HOME/quillory
  // (when absolute) or $HOME/.local/share/quillory; on macOS HOME + "Library/Application
  // Support/Quillory". HOME unset or empty raises.
  static std::filesystem::path dataDir();
  // Where dataDir() is, made or not.
  static std::filesystem::path dataPath();

  Bead();  // the main store, dataDir() / "bead"
  explicit Bead(std::filesystem::path file);

  Bead(const Bead&) = delete;
  Bead& operator=(const Bead&) = delete;

  // Only a missing file is an empty store; one that is there but cannot be read (or is
  // not a regular file) raises "could not read " + file name and is left as it is.
  void load();
  void save() const;
  std::optional<std::string> get(const std::string& key) const;
  void put(const std::string& key, const std::string& value);
  void remove(const std::string& key);
  // Zeroes the values, empties the map, and shreds the file and any temporary copy.
  void wipe();

  const std::filesystem::path& file() const { return file_; }

private:
  std::filesystem::path file_;
  std::map<std::string, std::string> entries_;  // std::string compares bytes unsigned
};

}  // namespace qy
