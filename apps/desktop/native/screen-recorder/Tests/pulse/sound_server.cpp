/*
 * Brings up a PulseAudio or PipeWire server inside a temporary directory and drives it through
 * pactl, so tests make the same calls for either kind. A change does not count as done when pactl
 * returns: the methods poll the server's own answers through waitFor until the change shows there,
 * and throw if it never does. kill() ends the server but keeps the directory and the session bus,
 * so start() can bring up a fresh server at the same paths. Module indexes and tone counts hold
 * for one run of the server, which is why kill() clears them.
 */
#include "pulse/sound_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vellmore::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The servers answer a change a moment later: waits up to 20 s for `done`.
void waitFor(const std::function<bool()>& done, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The condition is tried before the clock is read, so one that already holds returns without
  // sleeping, and a slow check can overrun the limit by its own length.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sound server: " + what);
    std::this_thread::sleep_for(20ms);
  }
}

// pactl ends its answers with a newline, which would defeat exact comparisons such as the one in
// setDefaultOutput.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The names (second column) of `pactl list short ...` output.
std::vector<std::string> names(const std::string& listing) {
  std::vector<std::string> result;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    // Lines with fewer than two fields are skipped, so an empty listing gives an empty result.
    if (fields >> index >> name) result.push_back(name);
  }
  return result;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The index (first column) of `name` in `pactl list short sinks|sources` output; empty
// when it is not listed.
std::string indexOf(const std::string& listing, const std::string& name) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, entry;
    // The whole name must match: looking for "out" does not stop at "out.monitor".
    if (fields >> index >> entry && entry == name) return index;
  }
  return {};
}

// How many streams of `pactl list short sink-inputs|source-outputs` output are linked to
// the device of index `device` (their second column): a stream the server has not linked
// yet names none.
size_t streamsOn(const std::string& listing, const std::string& device) {
  size_t count = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, linked;
    // Indexes are compared as text. With device "5", a line starting "12 5" counts, while "5 12"
    // does not, since there 5 is the stream's own index.
    if (fields >> index >> linked && linked == device) ++count;
  }
  return count;
}

}  // namespace

SoundServer::SoundServer(SoundServerKind kind) : kind_(kind) {
  runtimeDir_ = (directory_.path() / "run").string();
  fs::create_directories(runtimeDir_);
  ::chmod(runtimeDir_.c_str(), 0700);
  fs::create_directories(directory_.path() / "home");
  if (kind_ == SoundServerKind::PipeWire) {
    // WirePlumber needs a session bus; a private one that activates nothing.
    const std::string address = "unix:path=" + runtimeDir_ + "/bus";
    fs::create_directories(directory_.path() / "services");
    std::ofstream(directory_.path() / "bus.conf")
        << "<busconfig><type>session</type><listen>" << address << "</listen><auth>EXTERNAL</auth><servicedir>"
        << (directory_.path() / "services").string() << "</servicedir><policy context=\"default\">"
        << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
        << "</policy></busconfig>\n";
    Subprocess::Options options;
    options.pipeStdin = false;
    bus_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (directory_.path() / "bus.conf").string(),
                                 "--nofork"},
        options);
    // WirePlumber is given this address in spawn(), so the socket has to exist before start()
    // launches it.
    waitFor([&] { return fs::exists(runtimeDir_ + "/bus"); }, "the session bus did not start");
  }
  start();
}

// The bus goes last because the server processes may be using it until kill() has waited for them.
SoundServer::~SoundServer() {
  players_.clear();  // each killed by its pid
  kill();
  bus_.reset();
}

std::map<std::string, std::string> SoundServer::clientEnvironment() const {
  return {{"PULSE_SERVER", "unix:" + runtimeDir_ + "/pulse/native"},
          {"PULSE_RUNTIME_PATH", runtimeDir_ + "/pulse"},
          {"XDG_RUNTIME_DIR", runtimeDir_},
          {"HOME", (directory_.path() / "home").string()}};
}

Subprocess& SoundServer::spawn(const std::vector<std::string>& argv) {
  Subprocess::Options options;
  options.pipeStdin = false;
  options.env = clientEnvironment();
  // That variable points clients at the socket which the processes spawned here are to provide
  // themselves.
  options.env.erase("PULSE_SERVER");
  if (bus_) options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtimeDir_ + "/bus";
  // Errors only: the stderr pipe is not read while the server runs.
  options.env["PIPEWIRE_DEBUG"] = "1";
  options.env["WIREPLUMBER_DEBUG"] = "1";
  // The vector holds pointers, so the returned reference survives later spawns that make it grow;
  // it ends with kill().
  server_.push_back(std::make_unique<Subprocess>(argv, options));
  return *server_.back();
}

void SoundServer::start() {
  if (kind_ == SoundServerKind::PulseAudio) {
    spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--log-level=error", "--use-pid-file=no",
           "--load=module-native-protocol-unix"});
  } else {
    // The other two processes are clients of pipewire, so its socket must be there before they are
    // launched.
    spawn({"pipewire"});
    waitFor([&] { return fs::exists(runtimeDir_ + "/pipewire-0"); }, "pipewire did not start");
    spawn({"wireplumber"});
    spawn({"pipewire-pulse"});
  }
  // WirePlumber may still be starting: setDefaultOutput waits for its answer.
  waitFor([&] { return run({"pactl", "info"}) == 0; }, "no answer");
  // pipewire-pulse adds a stand-in output while there is none; like PulseAudio with -n, the
  // server here has only the outputs a test adds.
  if (kind_ == SoundServerKind::PipeWire && run({"pactl", "unload-module", "module-always-sink"}) != 0)
    throw std::runtime_error("sound server: module-always-sink stays");
}

void SoundServer::kill() {
  // All are signalled before any is waited for, so they go down together instead of one running on
  // while another is reaped.
  for (auto& process : server_) process->signal(SIGKILL);
  for (auto& process : server_) process->wait(10s);
  server_.clear();
  players_.clear();
  outputModules_.clear();
  // A count left from the old run would make playTone wait for streams that died with it: after
  // two tones, the next would need three streams where only one exists.
  tonesPlayingInto_.clear();
}

int SoundServer::run(const std::vector<std::string>& argv) const {
  return runCommand(argv, clientEnvironment()).status;
}

// A failed command and an empty answer both come back as an empty string, which callers treat as
// failure or as "not yet".
std::string SoundServer::query(const std::vector<std::string>& argv) const {
  const auto result = runCommand(argv, clientEnvironment());
  return result.status == 0 ? trimmed(result.out) : std::string();
}

void SoundServer::addOutput(const std::string& name) {
  const std::string module =
      query({"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=2"});
  if (module.empty()) throw std::runtime_error("sound server: " + name + " could not be added");
  // pactl load-module prints the new module's index; removeOutput needs it, because unloading by
  // module name would take every null sink away.
  outputModules_[name] = module;
  waitFor([&] { return contains(names(query({"pactl", "list", "short", "sinks"})), name); }, name + " not listed");
}

void SoundServer::removeOutput(const std::string& name) {
  // at() throws std::out_of_range for an output that was not added since the server last started.
  if (run({"pactl", "unload-module", outputModules_.at(name)}) != 0)
    throw std::runtime_error("sound server: " + name + " could not be removed");
  outputModules_.erase(name);
  waitFor([&] { return !contains(names(query({"pactl", "list", "short", "sinks"})), name); }, name + " stays");
}

void SoundServer::waitForMonitorRecorded(const std::string& name) {
  waitFor(
      [&] {
        // Recording streams are listed with their source's index, not its name, so the monitor's
        // index is looked up first, and again on each try because the source may not be listed
        // yet.
        const std::string monitor = indexOf(query({"pactl", "list", "short", "sources"}), name + ".monitor");
        return !monitor.empty() && streamsOn(query({"pactl", "list", "short", "source-outputs"}), monitor) > 0;
      },
      "nothing records " + name + ".monitor");
}

void SoundServer::setDefaultOutput(const std::string& name) {
  waitFor(
      [&] {
        // The request is repeated on every try, since one made before the server is ready may have
        // no effect; only the server's own answer ends the wait.
        run({"pactl", "set-default-sink", name});
        return query({"pactl", "get-default-sink"}) == name;
      },
      name + " does not become the default");
}

void SoundServer::addMicrophone(int hz) {
  if (kind_ == SoundServerKind::PulseAudio) {
    if (query({"pactl", "load-module", "module-sine-source", "source_name=mic", "rate=48000",
               "frequency=" + std::to_string(hz)})
            .empty())
      throw std::runtime_error("sound server: no sine source");
  } else {
    // pipewire-pulse has no sine source: a pipe source fed with a sine by sox.
    const std::string fifo = runtimeDir_ + "/mic.fifo";
    // The fifo outlives kill(), so adding the microphone again after a restart reuses it.
    if (!fs::exists(fifo) && ::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    if (query({"pactl", "load-module", "module-pipe-source", "source_name=mic", "file=" + fifo, "format=float32le",
               "rate=48000", "channels=2"})
            .empty())
      throw std::runtime_error("sound server: no pipe source");
    Subprocess::Options options;
    options.pipeStdin = false;
    // Raw samples carry no header, so rate, channels and sample format here must agree with the
    // module's arguments above. The feeder starts after the module is loaded because opening a
    // fifo for writing blocks until something reads it.
    players_.push_back(std::make_unique<Subprocess>(
        std::vector<std::string>{"sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", "-t",
                                 "raw", fifo, "synth", "600", "sine", std::to_string(hz), "vol", "0.3"},
        options));
  }
  waitFor(
      [&] {
        run({"pactl", "set-default-source", "mic"});
        return query({"pactl", "get-default-source"}) == "mic";
      },
      "the microphone does not become the default source");
}

std::string SoundServer::toneFile(int hz) {
  const std::string path = (directory_.path() / ("tone-" + std::to_string(hz) + ".wav")).string();
  // Each frequency is synthesized once and the file is kept for the object's lifetime, also across
  // kill(). At 120 s of 16-bit stereo it takes about 23 MB (120 × 48000 × 4 bytes).
  if (!fs::exists(path) &&
      runCommand({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth", "120", "sine", std::to_string(hz),
                  "vol", "0.3"})
              .status != 0)
    throw std::runtime_error("sox could not make a tone");
  return path;
}

void SoundServer::playTone(const std::string& output, int hz) {
  const std::string tone = toneFile(hz);
  Subprocess::Options options;
  options.pipeStdin = false;
  options.env = clientEnvironment();
  // The handle has to be kept: destroying the Subprocess would end the tone.
  players_.push_back(std::make_unique<Subprocess>(
      std::vector<std::string>{"paplay", "--latency-msec=200", "--device=" + output, tone}, options));
  // Listed is not yet playing: a busy server links the player to its output a while later.
  const size_t tones = ++tonesPlayingInto_[output];
  waitFor(
      [&] {
        const std::string sink = indexOf(query({"pactl", "list", "short", "sinks"}), output);
        // Comparing with the number of tones started makes a second tone wait for its own stream;
        // a test for at least one would already pass on the first player's.
        return !sink.empty() && streamsOn(query({"pactl", "list", "short", "sink-inputs"}), sink) >= tones;
      },
      "the tone does not play into " + output);
}

}  // namespace vellmore::testing
