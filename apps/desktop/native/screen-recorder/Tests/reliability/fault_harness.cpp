/*
 * Runs the recorder and helper tools as child processes and turns what they print into values a
 * test can assert on. RecorderProcess builds its command line and environment with two local
 * helpers, then passes the lines it reads through keep(), which fills the raw lines and the parsed
 * events in step. waitFor and finishRun do the reading, while eventsOfType and transcript look
 * only at what has been read so far, so a test must read before it inspects. The moving scene, the
 * file read-back and the /proc lookups share no state with it.
 */
#include "reliability/fault_harness.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vellmore::testing::reliability {

namespace fs = std::filesystem;
using nlohmann::json;

bool longRunsWanted() {
#ifdef VELLMORE_LONG_SUITE
  // Only a build with VELLMORE_LONG_SUITE looks at the variable, and only the exact text "1"
  // counts; "true" leaves the short counts in force.
  const char* wanted = std::getenv("VELLMORE_LONG_TESTS");
  return wanted && std::string(wanted) == "1";
#else
  return false;
#endif
}

int runCount(int shortCount, int longCount) { return longRunsWanted() ? longCount : shortCount; }

std::mt19937_64 seededEngine() {
  uint64_t seed = std::random_device{}();
  // std::stoull throws on text that does not start with a number, so a mistyped seed fails the
  // test instead of quietly running another sequence.
  if (const char* fixed = std::getenv("VELLMORE_FAULT_SEED")) seed = std::stoull(fixed);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::printf("VELLMORE_FAULT_SEED=%llu\n", static_cast<unsigned long long>(seed));
  return std::mt19937_64(seed);
}

ScratchDir::ScratchDir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and holds
  // the real folder name afterwards.
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error_code a failed removal is not thrown out of the destructor; whatever could not be
  // removed stays behind.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

std::vector<std::string> withProgram(std::vector<std::string> args, const std::vector<std::string>& launcher) {
  args.insert(args.begin(), VELLMORE_RECORDER_PATH);
  // The launcher goes in last and so ends up in front: {"prlimit", "--nofile=8", "--"} with
  // {"--output", "x"} becomes prlimit --nofile=8 -- recorder --output x.
  args.insert(args.begin(), launcher.begin(), launcher.end());
  return args;
}

Subprocess::Options recorderOptions(const std::string& display, const fs::path& tmpDir,
                                    const std::map<std::string, std::string>& env, const Launch& launch) {
  Subprocess::Options options;
  options.workingDirectory = launch.workingDirectory;
  options.env["DISPLAY"] = display;
  options.env["TMPDIR"] = tmpDir.string();
  // No sound server of the caller's unless the test brings its own.
  options.env["PULSE_SERVER"] = "unix:" + (tmpDir / "no-pulse").string();
  // The recorder ends with _exit while its threads run, by design: no leak to report.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  // Appended to the caller's own options, so those stay in force and this one comes last.
  options.env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + " report_thread_leaks=0";
  // Runs after the defaults above so that a test's entry replaces them, for example a PULSE_SERVER
  // of its own.
  for (const auto& [name, value] : env) options.env[name] = value;
  return options;
}

}  // namespace

RecorderProcess::RecorderProcess(const std::vector<std::string>& args, const std::string& display,
                                 const fs::path& tmpDir, const std::map<std::string, std::string>& env,
                                 const Launch& launch)
    : process_(withProgram(args, launch.launcher), recorderOptions(display, tmpDir, env, launch)) {}

void RecorderProcess::keep(const std::string& line) {
  lines_.push_back(line);
  json parsed = json::parse(line, nullptr, false);
  // A null is stored even for an unreadable line, so that events_[i] belongs to lines_[i] and
  // back() is the line just read.
  events_.push_back(parsed.is_discarded() || !parsed.is_object() ? json() : std::move(parsed));
}

// Looks only at lines not yet read: an event that an earlier call passed over is found with
// eventsOfType, not by waiting for it again.
std::optional<json> RecorderProcess::waitFor(const std::string& type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each read gets only the time that remains, so a steady stream of other events cannot stretch
    // the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto line = process_.readLine(left);
    if (!line) return std::nullopt;
    keep(*line);
    // The object check comes first because value() throws on the null kept for a line that is not
    // an object.
    if (events_.back().is_object() && events_.back().value("type", "") == type) return events_.back();
  }
}

std::optional<int> RecorderProcess::finishRun(std::chrono::milliseconds timeout) {
  // Output is drained before the wait, since a child blocked on a full pipe would never exit. Both
  // steps get the full timeout, so the call as a whole may take longer than that.
  for (const auto& line : process_.readAllLines(timeout)) keep(line);
  return process_.wait(timeout);
}

std::vector<json> RecorderProcess::eventsOfType(const std::string& type) const {
  std::vector<json> out;
  for (const auto& event : events_)
    if (event.is_object() && event.value("type", "") == type) out.push_back(event);
  return out;
}

std::string RecorderProcess::transcript() const {
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text.empty() ? "(no lines)" : text;
}

MovingScene::MovingScene(const std::string& display, int width, int height) {
  Subprocess::Options options;
  options.env["DISPLAY"] = display;
  options.env["SDL_AUDIODRIVER"] = "dummy";
  // The search below finds the window by this title, so the player and the search must use the
  // same string.
  const std::string title = "moving-scene";
  player_ = std::make_unique<Subprocess>(
      std::vector<std::string>{"ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top", "0",
                               "-window_title", title, "-f", "lavfi", "-i",
                               "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30"},
      options);
  // --sync waits for the window to exist; it is painted within a frame or two after that.
  runCommand({"timeout", "20", "xdotool", "search", "--sync", "--name", title}, {{"DISPLAY", display}});
}

MovingScene::~MovingScene() {
  // The player is a client of the test's X server, so a scene is declared after its Xvfb and
  // thereby ends before it.
  player_->signal(SIGTERM);
  player_->wait(std::chrono::seconds(5));
}

FileReadBack readBack(const fs::path& file) {
  FileReadBack result;
  const auto packets = runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "packet=pts_time", "-of", "csv=p=0", file.string()});
  result.opens = packets.status == 0;
  std::istringstream lines(packets.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++result.videoPackets;
    result.lastVideoTimeSec = std::max(result.lastVideoTimeSec, std::stod(line));
  }
  const auto format = runCommand({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
  // strtod gives 0 for text that is not a number, so a container without a stated duration reads
  // as 0.
  if (format.status == 0) result.durationSec = std::strtod(format.out.c_str(), nullptr);
  // Errors go to stderr; the shell folds them into the captured output. The frames keep the
  // file's own time base: in the default one (1/frame rate) two frames of a variable-rate
  // recording that lie closer than a frame period would collide in the null output.
  const auto decode = runCommand(
      {"sh", "-c", "ffmpeg -nostdin -v error -i \"$1\" -enc_time_base -1 -f null - 2>&1", "sh", file.string()});
  result.decodeErrors = decode.out;
  // Kept beside the text because ffmpeg can print decoding errors and still exit with 0.
  result.decodeStatus = decode.status;
  return result;
}

std::optional<int64_t> anonymousResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // "RssAnon:" is 8 characters long; stoll skips the blanks after it and stops before the unit, so
  // "RssAnon:   1234 kB" gives 1234. A process that has exited but is not yet reaped has no such
  // line and gives nullopt too.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
  return std::nullopt;
}

// A snapshot of direct children only; a grandchild names another parent and is not listed.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read, which then fails with ESRCH:
    // getline marks the stream bad where a streambuf iterator would throw.
    std::ifstream stat("/proc/" + name + "/stat");
    std::string text;
    // The search runs from the end because a command name may itself hold spaces or parentheses:
    // "42 (a) b) S 7" is cut after the last one, leaving state S and parent 7.
    if (!std::getline(stat, text)) continue;
    // The parent is the second field after the command, which is in parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == pid) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  closedir(proc);
  return children;
}

RecorderTest::RecorderTest(const std::string& screen)
    : xvfb(screen), tmpDir(scratch.path() / "tmp"), folder(scratch.path() / "out") {
  // Members are initialised in the order of their declaration, so scratch must stay declared
  // before the two paths built from it.
  fs::create_directories(tmpDir);
  fs::create_directories(folder);
}

// Signal 0 delivers nothing and only checks the target. An error other than ESRCH, such as EPERM
// for another user's process, still means that it exists; so does an exited child nobody has
// reaped.
bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace vellmore::testing::reliability
