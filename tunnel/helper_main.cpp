// quillory-tunnel up|down|switch: run by pkexec, as root, for the user pkexec names.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tunnel/helper.h"

int main(int argc, char** argv) {
  // A standard stream the caller closed would otherwise be the next file opened here, the
  // configuration's copy among them.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) return 1;
  }
  if (::geteuid() != 0) {
    std::cerr << "quillory-tunnel runs through pkexec\n";
    return 1;
  }
  // Before anything is said or done: from here on nothing of the caller's process, session
  // or terminal reaches the work.
  qy::helper::settle();
  if (!qy::helper::detach()) return 1;
  ::umask(077);
  if (::chdir("/") != 0) return 1;
  if (argc != 2) {
    std::cerr << "usage: quillory-tunnel up|down|switch\n";
    return 2;
  }
  // Set by pkexec itself, which cleared everything else the caller had.
  const char* caller = std::getenv("PKEXEC_UID");
  const std::string digits = caller != nullptr ? caller : "";
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
    std::cerr << "quillory-tunnel runs through pkexec\n";
    return 1;
  }
  const auto uid = static_cast<uid_t>(std::stoul(digits));
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    std::cerr << "the user who asked has no home folder\n";
    return 1;
  }
  return qy::helper::serve(argv[1], uid, found->pw_dir, qy::helper::Places::defaults());
}
