#pragma once
// A private PulseAudio server for one test: its own runtime directory (mkdtemp), one null
// sink at 48 kHz set as the default, no suspend-on-idle. Ended by its pid when the object goes.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/subprocess.h"

namespace vellmore::testing {

class PulseDaemon {
 public:
  // `lifetime`: the daemon ends by itself after it, should its test die without ending it.
  explicit PulseDaemon(const std::string& sinkName = "capture_test",
                       std::chrono::seconds lifetime = std::chrono::seconds(180));
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:DIR/native", for libpulse and PULSE_SERVER.
  const std::string& server() const { return server_; }
  const std::string& directory() const { return directory_; }
  const std::string& sinkName() const { return sinkName_; }
  // Environment for pactl, paplay and the like.
  std::map<std::string, std::string> clientEnvironment() const;
  // Runs a pulse client tool against this server; its exit status.
  int run(const std::vector<std::string>& argv) const;
  // A null sink with no input renders nothing, and once an input arrives it first
  // renders one ~2 s block, so its monitor is silent for two seconds. This plays silence
  // at low latency for the daemon's lifetime and returns once the monitor delivers.
  void keepSinkRunning();
  // Stops the server process for `duration` and lets it go on, as a busy machine does.
  void holdUp(std::chrono::milliseconds duration);

 private:
  pid_t serverPid() const;

  std::string directory_;
  std::string server_;
  std::string sinkName_;
  std::unique_ptr<Subprocess> daemon_;
  std::unique_ptr<Subprocess> silence_;
};

}  // namespace vellmore::testing
