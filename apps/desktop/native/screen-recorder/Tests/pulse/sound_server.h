#pragma once
// A private sound server for one test, answering PulseAudio clients: PulseAudio itself, or
// PipeWire with WirePlumber and pipewire-pulse (and the private D-Bus WirePlumber needs).
// Its own runtime directory; outputs (null sinks) and a stand-in microphone are added and
// removed as a laptop's devices come and go; tones play into outputs. Every process is
// started here and ended by its pid.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vellmore::testing {

enum class SoundServerKind { PulseAudio, PipeWire };

class SoundServer {
 public:
  // Started, with no output yet (and none while a test adds none).
  explicit SoundServer(SoundServerKind kind);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // PULSE_SERVER and the like, for the recorder and the client tools.
  std::map<std::string, std::string> clientEnvironment() const;
  // An output: a null sink at 48 kHz named `name`. Returns once the server lists it.
  void addOutput(const std::string& name);
  // Removes the output, as unplugging a headset does; returns once it is gone.
  void removeOutput(const std::string& name);
  // Makes `name` the default output; returns once the server reports it.
  void setDefaultOutput(const std::string& name);
  // A source named "mic" playing a sine of `hz` at amplitude about 0.3, the default source.
  void addMicrophone(int hz);
  // Plays a sine of `hz` at amplitude 0.3 into the output until the server goes; returns
  // once the server has linked the player to the output.
  void playTone(const std::string& output, int hz);
  // Returns once a recording stream reads the monitor of output `name`: the server linked
  // it, which a busy server may do seconds after the client asked.
  void waitForMonitorRecorded(const std::string& name);
  // Kills every server process at once, as a crash does (the players go with it).
  void kill();
  // Starts the server again on the same socket, with no output.
  void start();

 private:
  int run(const std::vector<std::string>& argv) const;
  std::string query(const std::vector<std::string>& argv) const;
  Subprocess& spawn(const std::vector<std::string>& argv);
  std::string toneFile(int hz);

  SoundServerKind kind_;
  TempDir directory_{"vellmore-sound"};
  std::string runtimeDir_;  // XDG_RUNTIME_DIR; PulseAudio's socket is in its pulse/
  std::unique_ptr<Subprocess> bus_;
  std::vector<std::unique_ptr<Subprocess>> server_;   // ended by kill()
  std::vector<std::unique_ptr<Subprocess>> players_;  // tone players and microphone feeders
  std::map<std::string, std::string> outputModules_;  // output name -> module index
  std::map<std::string, size_t> tonesPlayingInto_;  // output name -> players started into it
};

}  // namespace vellmore::testing
