// A fresh folder for one test, removed afterwards; optionally HOME points into it.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace qy::testing {

class TempFolder {
public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qy-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Points HOME at a folder for the test's lifetime (or unsets it).
// HOME for the scope, with XDG_DATA_HOME cleared unless given, so the data folder is
// HOME's own .local/share/quillory.
class ScopedHome {
public:
  explicit ScopedHome(const std::optional<std::filesystem::path>& home,
                      const std::optional<std::string>& xdgDataHome = std::nullopt) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldXdg_ = old;
    set("HOME", home ? std::optional<std::string>(home->string()) : std::nullopt);
    set("XDG_DATA_HOME", xdgDataHome);
  }
  ~ScopedHome() {
    set("HOME", old_);
    set("XDG_DATA_HOME", oldXdg_);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  std::optional<std::string> old_;
  std::optional<std::string> oldXdg_;
};

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline unsigned modeOf(const std::filesystem::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace qy::testing
