#pragma once
// Shared pieces of the fault tests: the recorder as a child whose every line is kept, a
// moving picture on the test's X server, private scratch folders, and read-backs of the
// written file with ffprobe and ffmpeg.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/xvfb.h"

namespace vellmore::testing::reliability {

// True in the long suite (the `long` label) when VELLMORE_LONG_TESTS=1 is set.
bool longRunsWanted();
// `shortCount` in the default suite, `longCount` in the long one.
int runCount(int shortCount, int longCount);

// A random engine seeded from VELLMORE_FAULT_SEED when set, else at random; the seed is
// recorded in the test's output so a failing sequence can be replayed.
std::mt19937_64 seededEngine();

// A folder from mkdtemp, removed with everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "vellmore-reliability");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// How a recorder is started besides its arguments.
struct Launch {
  std::vector<std::string> launcher;            // a command that runs it (e.g. prlimit ... --)
  std::optional<std::string> workingDirectory;  // for relative --output paths
};

// vellmore-recorder on `display`, with a private TMPDIR. Lines are read on demand and kept.
class RecorderProcess {
 public:
  // `env` is added to the recorder's environment (a sound server of the test's own).
  RecorderProcess(const std::vector<std::string>& args, const std::string& display,
                  const std::filesystem::path& tmpDir, const std::map<std::string, std::string>& env = {},
                  const Launch& launch = {});

  // Reads lines until one of `type` arrives (kept, like all others); its JSON, or nullopt
  // when output ends or `timeout` passes first.
  std::optional<nlohmann::json> waitFor(const std::string& type,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads every remaining line and waits for the exit; the status (128+signal when killed),
  // nullopt when the process does not end within `timeout`.
  std::optional<int> finishRun(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Every line so far as JSON (a line that is not a JSON object becomes null).
  const std::vector<nlohmann::json>& events() const { return events_; }
  const std::vector<std::string>& rawLines() const { return lines_; }
  // Events of `type` so far.
  std::vector<nlohmann::json> eventsOfType(const std::string& type) const;
  // All lines joined, for failure messages.
  std::string transcript() const;

  Subprocess& process() { return process_; }
  pid_t pid() const { return process_.pid(); }

 private:
  void keep(const std::string& line);
  Subprocess process_;
  std::vector<std::string> lines_;
  std::vector<nlohmann::json> events_;
};

// A moving test picture (ffplay's testsrc2) at the top-left of `display`, ended with the
// object. It has drawn its first frames when the constructor returns.
class MovingScene {
 public:
  MovingScene(const std::string& display, int width, int height);
  ~MovingScene();
  MovingScene(const MovingScene&) = delete;
  MovingScene& operator=(const MovingScene&) = delete;

 private:
  std::unique_ptr<Subprocess> player_;
};

// A test with an X server and scratch folders of its own: `tmpDir`, the recorder's TMPDIR,
// and `folder`, where its recordings go; both exist and are empty when the test begins.
class RecorderTest : public ::testing::Test {
 protected:
  explicit RecorderTest(const std::string& screen = "640x360x24");

  Xvfb xvfb;
  ScratchDir scratch;
  const std::filesystem::path tmpDir, folder;
};

// What ffprobe and ffmpeg make of a written file.
struct FileReadBack {
  bool opens = false;            // ffprobe reads the container
  int64_t videoPackets = 0;      // packets of the first video stream
  double lastVideoTimeSec = 0;   // presentation time of its last packet
  double durationSec = 0;        // the container's duration: where the last picture stops showing
  std::string decodeErrors;      // what `ffmpeg -v error -i f -f null -` printed (empty: clean)
  int decodeStatus = -1;         // its exit status
};
FileReadBack readBack(const std::filesystem::path& file);

// RssAnon of a process in KiB (its resident heap and stacks, without the shared memory of
// the capture pool, whose slots count once first touched), nullopt once it is gone.
std::optional<int64_t> anonymousResidentKb(pid_t pid);
// Processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid);
bool processAlive(pid_t pid);

}  // namespace vellmore::testing::reliability
