/*
 * Starts an Xvfb child, reads the display number it chose from a pipe, and ends and reaps it on
 * request or destruction.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vellmore::testing {

Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that crashes must not leave its child behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-br",
                                     "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  // With this copy open, a child that exits early would give no end of file, and the loop would
  // wait out its timeout.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The 20 s limit applies to each byte; "99" and a newline give ":99".
  while (poll(&p, 1, 20000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    // The destructor does not run when a constructor throws.
    kill();
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() { kill(); }

void Xvfb::kill() {
  // Makes a second call, such as the destructor's after an explicit kill, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace vellmore::testing
