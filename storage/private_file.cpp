#include "storage/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <openssl/crypto.h>

namespace qy {
namespace {

[[noreturn]] void couldNotWrite(const std::filesystem::path& target) {
  throw std::runtime_error("could not write " + target.filename().string());
}

// A half-written temporary file may hold part of a key: it goes the way of any secret.
[[noreturn]] void abandon(int fd, const std::string& temporary,
                          const std::filesystem::path& target) {
  if (fd >= 0) ::close(fd);
  shred(temporary);
  couldNotWrite(target);
}

bool writeAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The rename is only as durable as the folder's entry for it.
bool syncFolder(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot sync a folder at all; that is no failure of this write.
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == EBADF;
  return ::close(fd) == 0 && synced;
}

}  // namespace

void writePrivateFile(const std::filesystem::path& target, const std::string& contents) {
  const std::string temporary = target.string() + ".new";
  // Made afresh, never opened through whatever stands at the name: a link left there
  // would carry the contents, keys included, to its target.
  shred(temporary);
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) couldNotWrite(target);
  // The umask may have taken bits from the creation mode; set it outright.
  if (::fchmod(fd, 0600) != 0) abandon(fd, temporary, target);
  if (!writeAll(fd, contents.data(), contents.size())) abandon(fd, temporary, target);
  if (::fsync(fd) != 0) abandon(fd, temporary, target);
  if (::close(fd) != 0) abandon(-1, temporary, target);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int reason = errno;
    shred(temporary);
    throw std::filesystem::filesystem_error("could not replace " + target.filename().string(),
                                            temporary, target,
                                            std::error_code(reason, std::generic_category()));
  }
  if (!syncFolder(target)) couldNotWrite(target);
}

void shred(const std::filesystem::path& target) noexcept {
  // Never through a link: a link's target is not ours to zero. O_NONBLOCK keeps a FIFO
  // at the name from holding the open.
  const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      static const char zeros[4096] = {};
      for (off_t at = 0; at < st.st_size;) {
        const off_t left = st.st_size - at;
        const std::size_t chunk =
            left < static_cast<off_t>(sizeof zeros) ? static_cast<std::size_t>(left) : sizeof zeros;
        const ssize_t n = ::pwrite(fd, zeros, chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
      }
    }
    ::close(fd);
  }
  // unlink removes a link itself, and leaves a folder at the name alone.
  ::unlink(target.c_str());
}

namespace keys {

void wipe(void* data, std::size_t count) noexcept {
  if (data != nullptr && count != 0) OPENSSL_cleanse(data, count);
}

void wipe(std::string& text) noexcept {
  wipe(text.data(), text.size());
  text.clear();
}

}  // namespace keys
}  // namespace qy
