#pragma once
// A child process for tests, with pipes to its stdin and from its stdout (stderr is
// captured separately so tests can check it stays empty). Killed (SIGKILL) and reaped on
// destruction if still running.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellmore::testing {

class Subprocess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    bool pipeStdin = true;
    std::optional<std::string> workingDirectory;
  };
  Subprocess(const std::vector<std::string>& argv, const Options& options);
  explicit Subprocess(const std::vector<std::string>& argv) : Subprocess(argv, Options{}) {}
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the child's stdin; false when the pipe is closed.
  bool write(const std::string& text);
  void closeStdin();
  // Closes this end of the child's stdout, as a host that stops reading does.
  void closeStdout();
  // Next stdout line without its LF, or nullopt at end of output or on time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every remaining stdout line until the child closes stdout.
  std::vector<std::string> readAllLines(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void signal(int sig);
  // Waits for exit; the exit status, or 128+signal when killed; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything the child wrote to stderr (read after it exited).
  std::string stderrText();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
  bool stdoutEof_ = false;
};

// Runs a command to completion and returns its stdout (for ffprobe and xdotool).
struct CommandResult {
  int status = -1;
  std::string out;
};
// `limit`: how long the command may take to close its output and to exit, each.
CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace vellmore::testing
