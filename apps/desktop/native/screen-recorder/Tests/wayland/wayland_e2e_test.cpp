// vellmore-recorder on a headless GNOME Wayland session, as the host drives it: the same
// command line, lines and exit statuses as on X11. One session for every case.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wayland/wayland_outputs.h"
#include "support/wayland_session.h"
#include "wayland_recorder_run.h"

namespace vellmore::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

WaylandSession* session = nullptr;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new SharedWaylandSession(WaylandSession::Options{{"1920x1080", "1280x1024"}, true}, session));

class WaylandRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    session->storeRecorderToken(session->grantedTokens().front());
    directory_ = session->home() + "/takes/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(directory_);
    output_ = directory_ + "/recording.mp4";
  }
  void TearDown() override { session->stopAnimation(); }
  RecorderRun record(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--output", output_};
    args.insert(args.end(), extra.begin(), extra.end());
    return RecorderRun(args);
  }
  // The common take: "ready", "started", `length` of recording, "stop", then "stopped" and
  // exit status 0. Its started and stopped lines, and the file as ffprobe reads it.
  struct Take {
    nlohmann::json started, stopped;
    std::optional<Probe> file;
  };
  Take take(std::chrono::milliseconds length, std::vector<std::string> extra = {}) {
    auto run = record(std::move(extra));
    Take result;
    run.expect("ready");
    result.started = run.expect("started");
    std::this_thread::sleep_for(length);
    run.send("stop\n");
    result.stopped = run.expect("stopped");
    EXPECT_EQ(run.expectEnd(), 0);
    result.file = probe(output_);
    return result;
  }
  static uint32_t firstDisplayId() {
    auto outputs = std::get<std::vector<WaylandOutput>>(listWaylandOutputs());
    return waylandDisplayId(outputs.front().name);
  }

  std::string directory_, output_;
};

TEST_F(WaylandRecorder, AMovingScreenIsRecordedAtItsRate) {
  session->startAnimation();
  const auto [started, stopped, file] = take(3s);
  EXPECT_EQ(started.value("width", 0), 1920);
  EXPECT_EQ(started.value("height", 0), 1080);
  EXPECT_EQ(started.value("displayId", int64_t{0}), int64_t{firstDisplayId()});
  EXPECT_FALSE(started.value("cropped", true));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->videoCodec, "h264");
  EXPECT_EQ(file->profile, "High");
  EXPECT_EQ(file->width, 1920);
  EXPECT_EQ(file->height, 1080);
  const double seconds = stopped.value("durationMs", 0) / 1000.0;
  EXPECT_NEAR(file->durationSec, seconds, 0.25);
  // More frames than the 10 refreshes a second of a still screen: new pictures come in. A
  // headless compositor without a GPU paints about 27 of 30 on a quiet machine and far fewer
  // on a busy one (the bench measures the share).
  EXPECT_GT(file->videoFrames, static_cast<int64_t>(10.5 * seconds)) << file->videoFrames << " frames";
}

TEST_F(WaylandRecorder, AStillScreenKeepsTheRecordingsLength) {
  const auto [started, stopped, file] = take(2500ms);
  ASSERT_TRUE(file);
  EXPECT_GE(stopped.value("durationMs", 0), 2000);
  EXPECT_NEAR(file->durationSec, stopped.value("durationMs", 0) / 1000.0, 0.6);
}

TEST_F(WaylandRecorder, HoldWritesFromGoAndPausesAreCut) {
  session->startAnimation();
  auto run = record({"--hold"});
  run.expect("ready");
  run.expect("held");
  std::this_thread::sleep_for(1s);
  run.send("go\n");
  run.expect("started");
  std::this_thread::sleep_for(1s);
  run.send("pause\n");
  run.expect("paused");
  std::this_thread::sleep_for(1500ms);
  run.send("resume\n");
  run.expect("resumed");
  std::this_thread::sleep_for(1s);
  run.send("stop\n");
  const auto stopped = run.expect("stopped");
  EXPECT_EQ(run.expectEnd(), 0);
  const int64_t durationMs = stopped.value("durationMs", int64_t{0});
  // Two seconds recorded; the held second and the pause are not in the file.
  EXPECT_GE(durationMs, 1700);
  EXPECT_LE(durationMs, 2600);
  const auto file = probe(output_);
  ASSERT_TRUE(file);
  EXPECT_NEAR(file->durationSec, static_cast<double>(durationMs) / 1000.0, 0.3);
}

TEST_F(WaylandRecorder, ACropRecordsTheRegionWithSystemAudio) {
  session->startAnimation();
  const auto [started, stopped, file] = take(2s, {"--crop", "100,50,800,600", "--system-audio"});
  EXPECT_EQ(started.value("width", 0), 800);
  EXPECT_EQ(started.value("height", 0), 600);
  EXPECT_TRUE(started.value("cropped", false));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->width, 800);
  EXPECT_EQ(file->height, 600);
  // PipeWire's PulseAudio server answers the default monitor.
  EXPECT_TRUE(file->hasAudio);
}

TEST_F(WaylandRecorder, ACropPastTheMonitorsEdgeKeepsItsSizeAndOneWhollyOffFailsToStart) {
  {
    // 420 x 380 of the 800 x 600 asked for lie on the 1920 x 1080 monitor; the rest is black.
    const auto [started, stopped, file] = take(1s, {"--crop", "1500,700,800,600"});
    EXPECT_EQ(started.value("width", 0), 800);
    EXPECT_EQ(started.value("height", 0), 600);
    EXPECT_TRUE(started.value("cropped", false));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->width, 800);
    EXPECT_EQ(file->height, 600);
  }
  {
    // As on X11: the stream cannot start on nothing.
    auto run = record({"--crop", "5000,0,100,100"});
    run.expect("ready");
    const auto error = run.expect("error");
    EXPECT_EQ(error.value("code", ""), "start-failed");
    EXPECT_EQ(error.value("message", ""), "the captured area lies outside the screen");
    EXPECT_EQ(run.expectEnd(), 1);
  }
}

TEST_F(WaylandRecorder, TheRestoreTokenIsStoredAndReused) {
  // The portal's answer replaces the stored token: the file stays, owner-only.
  for (const char* which : {"first take", "second take"}) {
    SCOPED_TRACE(which);
    take(0ms);
  }
  struct stat st {};
  ASSERT_EQ(::stat(session->recorderTokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second monitor's grant: the portal shares that one, and "started" says so.
  session->storeRecorderToken(session->grantedTokens()[1]);
  const nlohmann::json started = take(0ms, {"--display", std::to_string(firstDisplayId())}).started;
  EXPECT_EQ(started.value("width", 0), 1280);
  EXPECT_EQ(started.value("height", 0), 1024);
  EXPECT_NE(started.value("displayId", int64_t{0}), int64_t{firstDisplayId()});
}

TEST_F(WaylandRecorder, SideModesAnswerAsDocumented) {
  {
    RecorderRun run({"--list"});
    const auto displays = run.expect("displays");
    ASSERT_EQ(displays["displays"].size(), 2u);
    EXPECT_EQ(displays["displays"][0].value("displayId", int64_t{0}), int64_t{firstDisplayId()});
    EXPECT_EQ(run.expectEnd(), 0);
  }
  {
    RecorderRun run({"--windows"});
    const auto windows = run.expect("windows");
    EXPECT_TRUE(windows["windows"].empty());
    EXPECT_EQ(run.expectEnd(), 0);
  }
  {
    RecorderRun run({"--check-permission"});
    EXPECT_TRUE(run.expect("permission").value("granted", false));
    EXPECT_EQ(run.expectEnd(), 0);
  }
  {
    // With the grant's token the portal answers without its dialog; its answer is kept.
    session->storeRecorderToken(session->grantedTokens().front());
    const auto before = fs::last_write_time(session->recorderTokenPath());
    std::this_thread::sleep_for(20ms);
    RecorderRun run({"--request-permission"});
    EXPECT_TRUE(run.expect("permission").value("granted", false));
    EXPECT_EQ(run.expectEnd(), 0);
    EXPECT_GT(fs::last_write_time(session->recorderTokenPath()), before);
  }
  {
    // Without a token nothing is granted yet, and checking shows no dialog.
    session->storeRecorderToken("");
    RecorderRun check({"--check-permission"});
    EXPECT_FALSE(check.expect("permission").value("granted", true));
    EXPECT_EQ(check.expectEnd(), 0);
  }
}

}  // namespace
}  // namespace vellmore::testing
