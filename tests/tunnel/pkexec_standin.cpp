// pkexec as the helper's attack tests need it: installed set-uid root (on a folder of the
// test's own, in a mount namespace of its own), it runs the helper, and only the helper, as
// root for the user who started it. Like pkexec it keeps what the caller had: the
// terminal, session and process group, the signal dispositions and mask, the resource
// limits; and sets what pkexec sets: all of root's ids, PKEXEC_UID and a fixed environment.
//   pkexec-standin VERB
#include <grp.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 127;
  const uid_t caller = ::getuid();
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
  std::string uid = "PKEXEC_UID=" + std::to_string(caller);
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::string home = "HOME=/root";
  char* envp[] = {uid.data(), path.data(), home.data(), nullptr};
  std::string program = QY_HELPER_PROGRAM;
  char* args[] = {program.data(), argv[1], nullptr};
  ::execve(args[0], args, envp);
  return 127;
}
