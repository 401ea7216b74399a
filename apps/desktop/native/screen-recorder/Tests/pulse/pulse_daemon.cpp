/*
 * Runs a throwaway pulseaudio process inside a temporary directory that serves as its runtime and
 * home directory, so client tools given clientEnvironment() reach this server by its own socket.
 * The constructor returns only after pactl has had an answer and the default sink is set, so a
 * test can use the server at once. The object owns the server and the silence player as child
 * processes, and the destructor ends both before it deletes the directory they work in.
 */
#include "pulse/pulse_daemon.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vellmore::testing {

PulseDaemon::PulseDaemon(const std::string& sinkName, std::chrono::seconds lifetime) : sinkName_(sinkName) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vellmore-pulse-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  server_ = "unix:" + directory_ + "/native";

  Subprocess::Options options;
  options.env = {{"XDG_RUNTIME_DIR", directory_}, {"PULSE_RUNTIME_PATH", directory_}, {"HOME", directory_}};
  options.pipeStdin = false;
  daemon_ = std::make_unique<Subprocess>(
      // Under `timeout`, so a daemon whose test died without ending it goes by itself.
      std::vector<std::string>{"timeout", std::to_string(lifetime.count()), "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--log-level=error",
                               "--load=module-native-protocol-unix",
                               "--load=module-null-sink rate=48000 sink_name=" + sinkName_},
      options);
  // Ready once a client gets an answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (run({"pactl", "info"}) != 0) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pulseaudio did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (run({"pactl", "set-default-sink", sinkName_}) != 0) throw std::runtime_error("set-default-sink failed");
}

void PulseDaemon::keepSinkRunning() {
  Subprocess::Options options;
  options.env = clientEnvironment();
  options.pipeStdin = false;
  silence_ = std::make_unique<Subprocess>(std::vector<std::string>{"pacat", "--latency-msec=10", "--rate=48000", "/dev/zero"}, options);
  // 3840 bytes are 960 frames of parec's default 16-bit stereo. Once head has them it exits, which
  // ends parec through the broken pipe; if the monitor stays silent, `timeout` cuts parec off and
  // wc prints a smaller number.
  const auto result = runCommand(
      {"sh", "-c", "timeout 10 parec --latency-msec=10 -d @DEFAULT_MONITOR@ --raw | head -c 3840 | wc -c"},
      clientEnvironment());
  if (result.out.find("3840") == std::string::npos) throw std::runtime_error("the sink monitor delivers nothing");
}

pid_t PulseDaemon::serverPid() const {
  // The daemon runs as the only child of `timeout`.
  const std::string children = "/proc/" + std::to_string(daemon_->pid()) + "/task/" + std::to_string(daemon_->pid()) + "/children";
  std::ifstream file(children);
  pid_t pid = 0;
  if (!(file >> pid) || pid <= 0) throw std::runtime_error("the pulseaudio process was not found");
  return pid;
}

void PulseDaemon::holdUp(std::chrono::milliseconds duration) {
  // Signalling daemon_ itself would freeze only the `timeout` wrapper and leave the server
  // running.
  const pid_t pid = serverPid();
  kill(pid, SIGSTOP);
  std::this_thread::sleep_for(duration);
  kill(pid, SIGCONT);
}

PulseDaemon::~PulseDaemon() {
  silence_.reset();  // killed by its pid
  // `timeout` passes SIGTERM on to the server, so both end.
  daemon_->signal(SIGTERM);
  daemon_->wait(std::chrono::seconds(5));  // the Subprocess kills it if still running
  daemon_.reset();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::map<std::string, std::string> PulseDaemon::clientEnvironment() const {
  return {{"PULSE_SERVER", server_}, {"PULSE_RUNTIME_PATH", directory_}, {"HOME", directory_}};
}

int PulseDaemon::run(const std::vector<std::string>& argv) const { return runCommand(argv, clientEnvironment()).status; }

}  // namespace vellmore::testing
