#include "storage/bead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "storage/base64.h"
#include "storage/private_file.h"

namespace qy {
namespace {

[[noreturn]] void couldNotRead(const std::filesystem::path& file, int fd, std::string& text) {
  if (fd >= 0) ::close(fd);
  keys::wipe(text);
  throw std::runtime_error("could not read " + file.filename().string());
}

// The whole file into text; false when there is no file. A file that is there but cannot
// be read raises: loading it as empty would let the next save replace it, keys and all.
bool readStore(const std::filesystem::path& file, std::string& text) {
  // O_NONBLOCK keeps a FIFO at the name from holding the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    couldNotRead(file, fd, text);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) couldNotRead(file, fd, text);
  // Grown by hand, so no reallocation leaves a copy of the values behind.
  text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      keys::wipe(chunk, sizeof chunk);
      couldNotRead(file, fd, text);
    }
    if (n == 0) break;
    const auto count = static_cast<std::size_t>(n);
    if (text.size() + count > text.capacity()) {
      std::string bigger;
      bigger.reserve(2 * (text.size() + count));
      bigger = text;
      keys::wipe(text);
      text.swap(bigger);
    }
    text.append(chunk, count);
  }
  keys::wipe(chunk, sizeof chunk);
  ::close(fd);
  return true;
}

}  // namespace

std::filesystem::path Bead::dataDir() {
  std::filesystem::path folder = dataPath();
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  return folder;
}

std::filesystem::path Bead::dataPath() {
  // An empty HOME would put the folder, keys included, under the current folder.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    throw std::runtime_error("this computer has no home folder for the app");
  }
#ifdef __APPLE__
  std::filesystem::path folder = std::filesystem::path(home) / "Library/Application Support/Quillory";
#else
  // The XDG data folder; a relative XDG_DATA_HOME is to be ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base = (xdg != nullptr && xdg[0] == '/')
                                   ? std::filesystem::path(xdg)
                                   : std::filesystem::path(home) / ".local/share";
  std::filesystem::path folder = base / "quillory";
#endif
  return folder;
}

Bead::Bead() : Bead(dataDir() / "bead") {}

Bead::Bead(std::filesystem::path file) : file_(std::move(file)) { load(); }

void Bead::load() {
  for (auto& [key, value] : entries_) keys::wipe(value);
  entries_.clear();
  std::string text;
  if (!readStore(file_, text)) return;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::size_t tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    // The value's Base64 text is as secret as the value.
    std::string encoded(line.substr(tab + 1));
    auto value = keys::unbase64(encoded);
    keys::wipe(encoded);
    if (!value) continue;
    std::string& slot = entries_[std::string(line.substr(0, tab))];
    keys::wipe(slot);
    // From a pointer, not iterators: assigning a range builds a temporary copy first.
    slot.assign(reinterpret_cast<const char*>(value->data()), value->size());
    keys::wipe(value->data(), value->size());
  }
  keys::wipe(text);
}

void Bead::save() const {
  // Reserved once, so no reallocation leaves copies of the values behind.
  std::size_t size = 0;
  for (const auto& [key, value] : entries_) size += key.size() + (value.size() + 2) / 3 * 4 + 2;
  std::string text;
  text.reserve(size);
  for (const auto& [key, value] : entries_) {
    std::string encoded =
        keys::base64(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    text += key;
    text += '\t';
    text += encoded;
    text += '\n';
    keys::wipe(encoded);
  }
  try {
    writePrivateFile(file_, text);
  } catch (...) {
    keys::wipe(text);
    throw;
  }
  keys::wipe(text);
}

std::optional<std::string> Bead::get(const std::string& key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void Bead::put(const std::string& key, const std::string& value) {
  std::string& slot = entries_[key];
  keys::wipe(slot);
  slot = value;
  save();
}

void Bead::remove(const std::string& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  keys::wipe(found->second);
  entries_.erase(found);
  save();
}

void Bead::wipe() {
  for (auto& [key, value] : entries_) keys::wipe(value);
  entries_.clear();
  shred(file_);
  // A write cut short by a crash leaves a copy of the store beside it.
  shred(file_.string() + ".new");
}

}  // namespace qy
