#include "storage/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <openssl/crypto.h>

namespace qy {
namespace {

[[noreturn]] void couldNotWrite(const std::filesystem::path& target) {
  throw std::runtime_error("could not write " + target.filename().string());
}

}  // namespace

void writePrivateFile(const std::filesystem::path& target, const std::string& contents) {
  const std::string temporary = target.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) couldNotWrite(target);
  // A leftover temporary file keeps its old mode through O_CREAT; set it outright.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      couldNotWrite(target);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    throw std::filesystem::filesystem_error("could not replace " + target.filename().string(),
                                            temporary, target,
                                            std::error_code(errno, std::generic_category()));
  }
}

void shred(const std::filesystem::path& target) noexcept {
  std::error_code error;
  const auto size = std::filesystem::file_size(target, error);
  if (!error && size != 0) {
    if (std::FILE* file = std::fopen(target.c_str(), "r+b")) {
      static const char zeros[4096] = {};
      for (std::uintmax_t left = size; left > 0;) {
        const std::size_t chunk = left < sizeof zeros ? static_cast<std::size_t>(left) : sizeof zeros;
        if (std::fwrite(zeros, 1, chunk, file) != chunk) break;
        left -= chunk;
      }
      std::fclose(file);
    }
  }
  std::filesystem::remove(target, error);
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
