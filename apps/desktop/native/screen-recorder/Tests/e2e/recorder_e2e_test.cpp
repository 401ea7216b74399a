// vellmore-recorder as the host sees it: event lines on stdout, commands on stdin, signals,
// the exit status and the file, on a private Xvfb per case. Nothing may reach stderr.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/xvfb.h"

namespace vellmore::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The environment of a recorder run on `display`. The recorder ends with _exit while its
// threads still run, by design; under ThreadSanitizer that must not count as a thread leak
// (races are still reported, on stderr, which the tests require to be empty).
Subprocess::Options recorderOptions(const std::string& display) {
  Subprocess::Options options;
  options.env["DISPLAY"] = display;
  const char* tsan = std::getenv("TSAN_OPTIONS");
  // Appends to the inherited options, so a caller's own settings stay in force. The leading space
  // separates the two.
  options.env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + " report_thread_leaks=0";
  return options;
}

// The recorder under test, with its output read event by event.
class RecorderRun {
 public:
  // The process starts here, in the initializer list, so timing measured by a test includes the
  // recorder's start-up until "ready" is read.
  RecorderRun(const std::vector<std::string>& args, const std::string& display)
      : process_(withProgram(args), recorderOptions(display)) {}

  // The next line as JSON; fails the test when none comes in time or it is not JSON.
  json next(std::chrono::milliseconds timeout = 20s) {
    const auto line = process_.readLine(timeout);
    if (!line) {
      ADD_FAILURE() << "no further line";
      // An empty object lets a caller that uses value() with a default go on, so expect() also
      // reports which type it was waiting for.
      return json::object();
    }
    // Kept as received, because parsing loses the spelling: "\/" and "/" both become a plain slash
    // in the JSON value.
    rawLines.push_back(*line);
    // With exceptions off, bad input gives a discarded value instead of a throw. Non-objects are
    // refused as well, since value() on them would throw in expect().
    auto parsed = json::parse(*line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << *line;
      return json::object();
    }
    return parsed;
  }
  // The next line, which must be an event of `type`.
  json expect(const std::string& type, std::chrono::milliseconds timeout = 20s) {
    // Takes exactly one line and skips nothing, so a chain of expect() calls also proves that no
    // other event came in between.
    json event = next(timeout);
    EXPECT_EQ(event.value("type", ""), type) << event.dump();
    return event;
  }
  // No line within `quiet` (the process keeps running).
  void expectSilence(std::chrono::milliseconds quiet) {
    const auto line = process_.readLine(quiet);
    EXPECT_FALSE(line.has_value()) << "unexpected line: " << line.value_or("");
  }
  // The process closes stdout with no further line and exits; its status. Stderr stays empty.
  int expectEnd() {
    // Output is read to its end before waiting, so a surplus line is reported as such. Call this
    // last: it uses up whatever output remains.
    const auto rest = process_.readAllLines(30s);
    EXPECT_TRUE(rest.empty()) << "unexpected line after the last: " << (rest.empty() ? "" : rest.front());
    const auto status = process_.wait(30s);
    EXPECT_TRUE(status.has_value()) << "the recorder did not exit";
    EXPECT_EQ(process_.stderrText(), "");
    // -1 stands for no exit in time and matches neither of the statuses the tests ask for, 0 and
    // 1.
    return status.value_or(-1);
  }
  // Sends the text as it is. The caller supplies the newline, which lets a test send several lines
  // at once or an unfinished one.
  void send(const std::string& text) { EXPECT_TRUE(process_.write(text)); }
  void closeStdin() { process_.closeStdin(); }
  void signal(int sig) { process_.signal(sig); }

  std::vector<std::string> rawLines;

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), VELLMORE_RECORDER_PATH);
    return args;
  }
  Subprocess process_;
};

// What the tests compare of a finished file. A field that ffprobe does not report keeps an empty
// or zero value, so the comparison fails rather than the read.
struct Probe {
  std::string codec;
  int64_t width = 0;
  int64_t height = 0;
  double durationSec = 0;
};

// The file's first video stream and container duration, read back with ffprobe.
std::optional<Probe> probe(const fs::path& file) {
  const auto result = runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,width,height:format=duration", "-of", "json", file.string()});
  // No result means that ffprobe rejected the file or found no video stream in it. Callers assert
  // on the optional before they use it.
  if (result.status != 0) return std::nullopt;
  const json parsed = json::parse(result.out, nullptr, false);
  if (parsed.is_discarded() || parsed["streams"].empty()) return std::nullopt;
  Probe probe;
  probe.codec = parsed["streams"][0].value("codec_name", "");
  probe.width = parsed["streams"][0].value("width", int64_t{0});
  probe.height = parsed["streams"][0].value("height", int64_t{0});
  // ffprobe's JSON gives the duration as a string but width and height as numbers, hence the
  // conversion only here.
  probe.durationSec = std::stod(parsed["format"].value("duration", std::string("0")));
  return probe;
}

bool nothingWritten(const fs::path& file) { return !fs::exists(file); }

// Wall clock, because the "t" of an event is compared with it as milliseconds since the epoch.
// Lengths of time are measured with steady_clock instead, which clock changes do not disturb.
int64_t wallMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets a fresh fixture, and with it its own display and directory. The display is a
// member, so it is up before SetUp runs and goes away only after TearDown. Processes that a test
// keeps in local variables are destroyed before either.
class RecorderEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vellmore-e2e-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // the pattern holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
    output = (directory / "take one" / "recording.mp4").string();
    // Only the directory is made. The recording itself must not exist yet, as the hold tests check
    // for its absence.
    fs::create_directories(directory / "take one");
  }
  void TearDown() override { fs::remove_all(directory); }

  RecorderRun run(std::vector<std::string> args) { return RecorderRun(args, xvfb.display()); }
  RecorderRun record(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--output", output};
    // Extra arguments follow the output path, so a test names only the options it is about.
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // A test window on the screen, so the capture has something to show; `windowId` gets its id.
  std::unique_ptr<Subprocess> showWindow(const std::string& color = "3080ff", std::string* windowId = nullptr) {
    Subprocess::Options options;
    options.env["DISPLAY"] = xvfb.display();
    auto window = std::make_unique<Subprocess>(
        std::vector<std::string>{VELLMORE_TEST_CLIENT_PATH, "--x", "100", "--y", "100", "--width", "400", "--height",
                                 "300", "--title", "e2e", "--class", "e2e.window", "--color", color},
        options);
    // Waiting for the client's "window <id>" line keeps a test from starting the recorder before
    // the client has reported its window.
    const auto line = window->readLine(10s);
    EXPECT_TRUE(line && line->rfind("window ", 0) == 0) << line.value_or("(nothing)");
    // "window " is 7 characters, so the rest is the id. On a bad line the caller's string stays as
    // it was, which is why tests that need the id assert that it is not empty.
    if (windowId && line && line->size() > 7) *windowId = line->substr(7);
    return window;
  }
  // The id of the display `--list` reports first (the default target).
  int64_t firstDisplayId() {
    // A separate recorder run that ends before the one under test starts. An empty list gives -1.
    RecorderRun list = run({"--list"});
    const json displays = list.expect("displays");
    EXPECT_EQ(list.expectEnd(), 0);
    return displays["displays"].empty() ? -1 : displays["displays"][0].value("displayId", int64_t{-1});
  }

  Xvfb xvfb;
  fs::path directory;
  std::string output;  // with a space and slashes, passed through exactly
};

TEST_F(RecorderEndToEnd, PlainRecordingReportsStartAndDurationAndWritesTheFile) {
  const int64_t displayId = firstDisplayId();
  auto window = showWindow();
  RecorderRun recorder = record();
  recorder.expect("ready");
  const json started = recorder.expect("started");
  EXPECT_EQ(started["width"], 1920);
  EXPECT_EQ(started["height"], 1080);
  EXPECT_EQ(started["cursorFree"], true);
  EXPECT_EQ(started["displayId"], displayId);
  EXPECT_EQ(started["cropped"], false);
  EXPECT_NEAR(static_cast<double>(started["t"].get<int64_t>()), static_cast<double>(wallMsNow()), 5000.0);

  // The clock starts once "started" has been read and stops once "stop" is written. The sleeps
  // make about 3 x 700 + 500 = 2600 ms, and the reported duration may differ by 600 ms from the
  // time measured.
  const auto recordingSince = std::chrono::steady_clock::now();
  for (const char* color : {"ff0000", "00ff00", "0000ff"}) {
    std::this_thread::sleep_for(700ms);
    window->write(std::string("color ") + color + "\n");
  }
  std::this_thread::sleep_for(500ms);
  recorder.send("stop\n");
  const auto recordedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                recordingSince).count();
  const json stopped = recorder.expect("stopped");
  EXPECT_EQ(recorder.expectEnd(), 0);

  EXPECT_EQ(stopped["path"], output);
  EXPECT_FALSE(stopped.contains("held"));
  const int64_t durationMs = stopped["durationMs"];
  EXPECT_NEAR(static_cast<double>(durationMs), static_cast<double>(recordedMs), 600.0);
  // The path travels with every slash escaped.
  EXPECT_NE(recorder.rawLines.back().find("take one\\/recording.mp4"), std::string::npos) << recorder.rawLines.back();

  const auto file = probe(output);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->codec, "h264");
  EXPECT_EQ(file->width, 1920);
  EXPECT_EQ(file->height, 1080);
  // Compared with the duration the recorder reported, not with the sleeps, so the event and the
  // file must agree however slow the machine is.
  EXPECT_NEAR(file->durationSec, static_cast<double>(durationMs) / 1000.0, 0.15);
}

TEST_F(RecorderEndToEnd, CroppedRecordingHasTheRegionSize) {
  // The last two numbers are the region's size and must come back both in the started event and in
  // the file, in place of the 1920x1080 of an uncropped run.
  RecorderRun recorder = record({"--crop", "100,50,640,360"});
  recorder.expect("ready");
  const json started = recorder.expect("started");
  EXPECT_EQ(started["width"], 640);
  EXPECT_EQ(started["height"], 360);
  EXPECT_EQ(started["cropped"], true);
  std::this_thread::sleep_for(500ms);
  recorder.send("stop\n");
  recorder.expect("stopped");
  EXPECT_EQ(recorder.expectEnd(), 0);
  const auto file = probe(output);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->width, 640);
  EXPECT_EQ(file->height, 360);
}

TEST_F(RecorderEndToEnd, WindowCaptureFollowsTheWindow) {
  const int64_t displayId = firstDisplayId();
  std::string windowId;
  auto window = showWindow("20c040", &windowId);
  ASSERT_FALSE(windowId.empty());
  RecorderRun recorder = record({"--window", windowId, "--window-frames", "--show-cursor"});
  recorder.expect("ready");
  const json started = recorder.expect("started");
  EXPECT_EQ(started["width"], 400);
  EXPECT_EQ(started["height"], 300);
  EXPECT_EQ(started["cursorFree"], false);
  EXPECT_EQ(started["displayId"], displayId);
  // A window is smaller than the display, yet this does not count as cropping: only the --crop run
  // expects true.
  EXPECT_EQ(started["cropped"], false);
  window->write("move 300 200\n");
  const json moved = recorder.expect("window-frame");
  // The window opened at 100,100 and moved to 300,200 with its size unchanged. This is the first
  // line after "started", so a frame event for the opening position would fail here.
  EXPECT_EQ(moved["frame"], (json{{"x", 300.0}, {"y", 200.0}, {"width", 400.0}, {"height", 300.0}}));
  recorder.send("stop\n");
  // This must be the very next line, so a single move may give only one frame event.
  recorder.expect("stopped");
  EXPECT_EQ(recorder.expectEnd(), 0);
  const auto file = probe(output);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->width, 400);
  EXPECT_EQ(file->height, 300);
}

// The stream stopping by itself: "stream-stopped", then the file is finished as by "stop".
TEST_F(RecorderEndToEnd, ClosingTheCapturedWindowEndsTheRecording) {
  std::string windowId;
  auto window = showWindow("c04020", &windowId);
  ASSERT_FALSE(windowId.empty());
  RecorderRun recorder = record({"--window", windowId});
  recorder.expect("ready");
  recorder.expect("started");
  std::this_thread::sleep_for(700ms);
  window->write("quit\n");
  // The order is fixed: the error comes first, then the usual "stopped". The exit status is still
  // 0, because the file was completed.
  const json error = recorder.expect("error");
  EXPECT_EQ(error.value("code", ""), "stream-stopped");
  EXPECT_FALSE(error.value("message", "").empty());
  const json stopped = recorder.expect("stopped");
  EXPECT_FALSE(stopped.contains("held"));
  // The window stayed open for 700 ms after "started". The low bound leaves room for a late first
  // frame or a slow machine.
  EXPECT_GT(stopped["durationMs"].get<int64_t>(), 300);
  EXPECT_EQ(recorder.expectEnd(), 0);
  const auto file = probe(output);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->width, 400);
}

TEST_F(RecorderEndToEnd, HoldWritesNothingUntilGo) {
  auto window = showWindow();
  RecorderRun recorder = record({"--hold"});
  recorder.expect("ready");
  const json held = recorder.expect("held");
  // Exactly two fields, the type and the time. The details of the recording come with "started".
  EXPECT_EQ(held.size(), 2u);
  EXPECT_NEAR(static_cast<double>(held["t"].get<int64_t>()), static_cast<double>(wallMsNow()), 5000.0);
  recorder.expectSilence(1500ms);
  EXPECT_TRUE(nothingWritten(output));

  // Taken just before sending, so the start time is checked against "go". A time from the start of
  // the hold would be at least 1500 ms earlier and fall outside the 1000 ms allowed.
  const int64_t goAtMs = wallMsNow();
  recorder.send("go\n");
  const json started = recorder.expect("started");
  EXPECT_NEAR(static_cast<double>(started["t"].get<int64_t>()), static_cast<double>(goAtMs), 1000.0);
  std::this_thread::sleep_for(1s);
  recorder.send("stop\n");
  const json stopped = recorder.expect("stopped");
  EXPECT_EQ(recorder.expectEnd(), 0);
  EXPECT_FALSE(stopped.contains("held"));
  // Only the second after "go" counts. With the 1500 ms of silence included, the duration would be
  // about 2500 ms, above the upper limit of 1500.
  EXPECT_NEAR(static_cast<double>(stopped["durationMs"].get<int64_t>()), 1000.0, 500.0);
  const auto file = probe(output);
  ASSERT_TRUE(file.has_value());
  EXPECT_NEAR(file->durationSec, stopped["durationMs"].get<double>() / 1000.0, 0.15);
}

// "pause" while held is answered but leaves the hold alone: after "go" the recording runs.
TEST_F(RecorderEndToEnd, APauseWhileHeldIsAnsweredButDoesNotPause) {
  auto window = showWindow();
  RecorderRun recorder = record({"--hold"});
  recorder.expect("ready");
  recorder.expect("held");
  recorder.send("pause\n");
  recorder.expect("paused");
  // Read before "go" is written and again after "stopped" arrives, so the span encloses the whole
  // recording and can serve as a strict upper bound.
  const auto goSentAt = std::chrono::steady_clock::now();
  recorder.send("go\n");
  recorder.expect("started");
  std::this_thread::sleep_for(1200ms);
  recorder.send("stop\n");
  const json stopped = recorder.expect("stopped");
  const auto stoppedWithinMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - goSentAt).count();
  EXPECT_EQ(recorder.expectEnd(), 0);
  // It recorded from "go" on (a pause would have held it near 0), and no longer than the
  // time from "go" to the "stopped" line, however late a busy machine answered.
  const int64_t durationMs = stopped["durationMs"];
  EXPECT_GE(durationMs, 400);
  EXPECT_LE(durationMs, stoppedWithinMs);
}

// Ways a hold ends without "go": the "stopped" line has held true and durationMs 0.
TEST_F(RecorderEndToEnd, EndingAHoldWithoutGo) {
  struct Case {
    const char* name;
    std::function<void(RecorderRun&)> end;
    int status;
  };
  // The status tells the two kinds of ending apart: giving up the hold by "cancel" or end of input
  // is a success, while "stop" or a signal before anything was recorded exits with 1.
  const std::vector<Case> cases = {
      {"cancel", [](RecorderRun& r) { r.send("cancel\n"); }, 0},
      {"end of input", [](RecorderRun& r) { r.closeStdin(); }, 0},
      {"stop", [](RecorderRun& r) { r.send("stop\n"); }, 1},
      {"SIGINT", [](RecorderRun& r) { r.signal(SIGINT); }, 1},
      {"SIGTERM", [](RecorderRun& r) { r.signal(SIGTERM); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one output path, so each clears it first and the check for an absent file
    // concerns its own run.
    fs::remove(output);
    RecorderRun recorder = record({"--hold"});
    recorder.expect("ready");
    recorder.expect("held");
    std::this_thread::sleep_for(300ms);
    c.end(recorder);
    const json stopped = recorder.expect("stopped");
    EXPECT_EQ(recorder.expectEnd(), c.status);
    EXPECT_EQ(stopped["held"], true);
    EXPECT_EQ(stopped["durationMs"], 0);
    EXPECT_EQ(stopped["path"], output);
    EXPECT_TRUE(nothingWritten(output));
  }
}

// Ways a running recording ends like "stop": a finished file and exit status 0.
TEST_F(RecorderEndToEnd, EndingARecordingKeepsTheFile) {
  struct Case {
    const char* name;
    std::function<void(RecorderRun&)> end;
  };
  // Unlike in a hold, "cancel" here keeps the recording, and signals exit with 0.
  const std::vector<Case> cases = {
      {"SIGTERM", [](RecorderRun& r) { r.signal(SIGTERM); }},
      {"SIGINT", [](RecorderRun& r) { r.signal(SIGINT); }},
      {"end of input", [](RecorderRun& r) { r.closeStdin(); }},
      {"cancel without hold", [](RecorderRun& r) { r.send("cancel\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a file left by the case before could pass the probe below even if this run
    // wrote nothing.
    fs::remove(output);
    RecorderRun recorder = record();
    recorder.expect("ready");
    recorder.expect("started");
    std::this_thread::sleep_for(700ms);
    c.end(recorder);
    const json stopped = recorder.expect("stopped");
    EXPECT_EQ(recorder.expectEnd(), 0);
    EXPECT_FALSE(stopped.contains("held"));
    EXPECT_GT(stopped["durationMs"].get<int64_t>(), 300);
    const auto file = probe(output);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->codec, "h264");
  }
}

TEST_F(RecorderEndToEnd, APauseIsCutOutOfTheDuration) {
  auto window = showWindow();
  RecorderRun recorder = record();
  recorder.expect("ready");
  recorder.expect("started");
  std::this_thread::sleep_for(1s);
  recorder.send("pause\n");
  const json paused = recorder.expect("paused");
  // Like "held", the answer has just a type and a time.
  EXPECT_EQ(paused.size(), 2u);
  // Changes the screen during the pause. The next line must still be "resumed", so the repaint may
  // not cause an event.
  window->write("color ff0000\n");
  std::this_thread::sleep_for(1500ms);
  recorder.send("resume\n");
  const json resumed = recorder.expect("resumed");
  // The sleep between the two is 1500 ms. The 100 ms of slack covers the delay before the "paused"
  // line was read.
  EXPECT_GE(resumed["t"].get<int64_t>() - paused["t"].get<int64_t>(), 1400);
  std::this_thread::sleep_for(1s);
  recorder.send("stop\n");
  const json stopped = recorder.expect("stopped");
  EXPECT_EQ(recorder.expectEnd(), 0);
  // One second before the pause and one after make 2000 ms. Counting the pause would give about
  // 3500 ms, well beyond the limit of 2500.
  EXPECT_NEAR(static_cast<double>(stopped["durationMs"].get<int64_t>()), 2000.0, 500.0);
  const auto file = probe(output);
  ASSERT_TRUE(file.has_value());
  EXPECT_NEAR(file->durationSec, stopped["durationMs"].get<double>() / 1000.0, 0.15);
}

// How command lines are read: blanks around the word act, other spellings are ignored,
// CR LF ends a line, and a last line without LF acts before the end of input.
TEST_F(RecorderEndToEnd, CommandLinesAreTrimmedAndMatchedExactly) {
  RecorderRun recorder = record({"--hold"});
  recorder.expect("ready");
  recorder.expect("held");
  // Wrong case, an extra word, a trailing full stop and an empty line. None may release the hold,
  // and none may be answered with an error line either.
  recorder.send("GO\ngo now\ngo.\n\n");
  recorder.expectSilence(1s);
  recorder.send(" \tgo \r\n");
  recorder.expect("started");
  // Blanks outside ASCII are trimmed too. The first hex escapes end correctly only because "p" is
  // no hex digit; a word beginning with a to f would be swallowed by the escape.
  recorder.send("\xE3\x80\x80pause\xC2\xA0\r\n");
  recorder.expect("paused");
  recorder.send("resume");
  recorder.expectSilence(300ms);  // not a line yet
  recorder.closeStdin();
  // "resumed" has to come before "stopped": the unfinished line is carried out once input ends,
  // and only then does the end of input finish the recording.
  recorder.expect("resumed");
  const json stopped = recorder.expect("stopped");
  // The hold was ended by "go", so closing the input now finishes a recording and does not cancel
  // a hold.
  EXPECT_FALSE(stopped.contains("held"));
  EXPECT_EQ(recorder.expectEnd(), 0);
}

// Start-up failures: one "error" line, before "ready", exit status 1; and the side modes'
// one line.
TEST_F(RecorderEndToEnd, StartUpEndsWithOneLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string type;
    std::string code;
    int status;
  };
  // The parent directory is never made, which provokes the writer error. The check after the loop
  // makes sure that the recorder did not create it.
  const std::string missingDirectory = (directory / "missing" / "x.mp4").string();
  // An empty code marks the rows that succeed, for which only the event type and the status are
  // checked.
  const std::vector<Case> cases = {
      {"argument error", {"--output", output, "--fps", "0"}, "error", "bad-arguments", 1},
      {"window not on screen", {"--output", output, "--window", "4194303"}, "error", "no-window", 1},
      {"output directory missing", {"--output", missingDirectory}, "error", "writer-failed", 1},
      {"display list", {"--list"}, "displays", "", 0},
      {"permission check", {"--check-permission"}, "permission", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderRun recorder = run(c.args);
    // The first line must already be the outcome, so a "ready" before a failure would fail the
    // case.
    const json event = recorder.expect(c.type);
    if (!c.code.empty()) {
      EXPECT_EQ(event.value("code", ""), c.code);
      EXPECT_FALSE(event.value("message", "").empty());
    }
    EXPECT_EQ(recorder.expectEnd(), c.status);
  }
  EXPECT_FALSE(fs::exists(missingDirectory));
}

// Help and argument errors need no display.
TEST(RecorderWithoutDisplay, HelpAndArgumentErrorsStillAnswer) {
  Subprocess help({VELLMORE_RECORDER_PATH, "--help"}, recorderOptions(""));
  // Help is plain text, so the process is read directly here; RecorderRun would report each line
  // as not being JSON.
  const auto usage = help.readAllLines(20s);
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage.front().rfind("vellmore-recorder", 0), 0u) << usage.front();
  EXPECT_EQ(help.wait(10s), 0);
  EXPECT_EQ(help.stderrText(), "");

  // The option lacks its value, so the arguments are refused before the empty DISPLAY matters: the
  // code is "bad-arguments", not "permission".
  Subprocess wrong({VELLMORE_RECORDER_PATH, "--output"}, recorderOptions(""));
  const auto lines = wrong.readAllLines(20s);
  // Stops the test unless there is exactly one line, which also guards the access to the first
  // element below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0], nullptr, false).value("code", ""), "bad-arguments") << lines[0];
  EXPECT_EQ(wrong.wait(10s), 1);
  EXPECT_EQ(wrong.stderrText(), "");
}

TEST(RecorderWithoutDisplay, FailsWithAPermissionError) {
  // These arguments are valid, so the run gets as far as the display and fails there.
  Subprocess process({VELLMORE_RECORDER_PATH, "--output", "/tmp/never-written.mp4"}, recorderOptions(""));
  const auto line = process.readLine(20s);
  ASSERT_TRUE(line.has_value());
  const json event = json::parse(*line, nullptr, false);
  EXPECT_EQ(event.value("type", ""), "error");
  EXPECT_EQ(event.value("code", ""), "permission");
  // rfind from position 0 tests for a prefix: the opening sentence is fixed, and the text after it
  // is left open.
  EXPECT_EQ(event.value("message", "").rfind("Screen recording permission is required. ", 0), 0u) << *line;
  EXPECT_TRUE(process.readAllLines(10s).empty());
  EXPECT_EQ(process.wait(10s), 1);
  EXPECT_EQ(process.stderrText(), "");
}

}  // namespace
}  // namespace vellmore::testing
