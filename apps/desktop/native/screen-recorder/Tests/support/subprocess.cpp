/*
 * Starts a child with fork and exec, joins it to the test by pipes, and reads, signals and reaps
 * it under time limits. The constructor prepares arguments and environment before the fork, and
 * each side then closes the pipe ends it does not use, which is what lets end of file arrive.
 * readLine gathers stdout in buffer_ and hands out lines; wait stores the exit status once in
 * status_, which also tells signal and the destructor that the pid is no longer theirs. runCommand
 * combines these for a command that needs no input.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vellmore::testing {

namespace {

// Keeps this end out of programs started later: another child holding a copy of a stdin pipe's
// write end would keep this child from seeing end of file.
void setCloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const Options& options) {
  int in[2] = {-1, -1}, out[2], err[2];
  if ((options.pipeStdin && pipe(in) != 0) || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto key = entry.substr(0, entry.find('='));
    // An overridden variable is dropped here and added below, so it appears only once.
    if (!options.env.count(key)) envStrings.push_back(entry);
  }
  for (auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  // These hold pointers into the strings, so they are filled only after the string vectors are
  // complete; growing those later could move the text.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that crashes must not leave its child behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (options.pipeStdin) dup2(in[0], 0);
    else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Closes the pipe ends already copied to 0, 1 and 2 with all else below 1024. A leftover copy
    // of in[1] would keep the child's own stdin from ever ending.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.workingDirectory && chdir(options.workingDirectory->c_str()) != 0) _exit(126);
    // exec returns only on failure. The first call takes args[0] as a path, the second searches
    // PATH for a bare name such as ffprobe; 127 is the shell's status for a command not found.
    execve(args[0], args.data(), envp.data());
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (options.pipeStdin) {
    close(in[0]);
    stdinFd_ = in[1];
    setCloexec(stdinFd_);
  }
  // While this process held a write end, reading stdout would never reach end of file.
  close(out[1]);
  close(err[1]);
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  setCloexec(stdoutFd_);
  setCloexec(stderrFd_);
  // Lets stderrText return what is there instead of blocking while the child still runs.
  fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
}

Subprocess::~Subprocess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  for (int fd : {stdinFd_, stdoutFd_, stderrFd_})
    if (fd >= 0) close(fd);
}

bool Subprocess::write(const std::string& text) {
  if (stdinFd_ < 0) return false;
  // The test process ignores SIGPIPE for this write by using MSG-less send semantics.
  struct sigaction ignore{}, old{};
  // Without this, writing to a child that has gone would end the test process; now write fails
  // with EPIPE and the result is false. The old handler is put back below.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(stdinFd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  sigaction(SIGPIPE, &old, nullptr);
  return ok;
}

void Subprocess::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

void Subprocess::closeStdout() {
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
  // Makes readLine hand out what is buffered and then nullopt, without polling the closed
  // descriptor.
  stdoutEof_ = true;
}

std::optional<std::string> Subprocess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come before the deadline check, so they are returned even with no time left.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (stdoutEof_) {
      // A last line without LF is returned once; the next call finds the buffer empty.
      if (buffer_.empty()) return std::nullopt;
      std::string rest = std::move(buffer_);
      buffer_.clear();
      return rest;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A half-received line stays in buffer_ for the next call.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdoutFd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[4096];
    ssize_t n = read(stdoutFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) stdoutEof_ = true;
    else buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<std::string> Subprocess::readAllLines(std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  // One deadline for all lines together; each call gets only the time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
    lines.push_back(*line);
  return lines;
}

void Subprocess::signal(int sig) {
  if (!status_ && pid_ > 0) kill(pid_, sig);
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3, death by SIGKILL (9) gives 137. The value is kept because a child can
      // be reaped only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Subprocess::stderrText() {
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(stderrFd_, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit) {
  Subprocess::Options options;
  options.env = env;
  options.pipeStdin = false;
  Subprocess child(argv, options);
  CommandResult result;
  // Output is drained before waiting, since a child blocked on a full pipe would never exit. If it
  // does not exit in time the status is -1 and the destructor kills it.
  for (auto& line : child.readAllLines(limit)) result.out += line + "\n";
  result.status = child.wait(limit).value_or(-1);
  return result;
}

}  // namespace vellmore::testing
