// Window capture through the desktop portal on a headless gnome-shell session (the shell
// gives the portal's dialog its window list): the window a stored grant names, and the one
// picked in the dialog by a click, as a user would. The cases share one session and run in
// this order: the seeded grant names the session's first window.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "platform/portal/restore_token_store.h"
#include "support/subprocess.h"
#include "support/wayland_session.h"
#include "wayland_recorder_run.h"

namespace vellmore::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

WaylandSession* session = nullptr;

WaylandSession::Options shellSession() {
  WaylandSession::Options options;
  options.monitors = {"1920x1080"};
  options.shell = true;
  return options;
}
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedWaylandSession(shellSession(), session));

// weston-simple-shm: a 250 x 250 window, a 20-pixel white border (its buffer starts white)
// around a moving pattern.
constexpr int kWindowSize = 250;

struct Rgb {
  int r = 0, g = 0, b = 0;
};
// The first decoded frame of the file, as RGB.
std::vector<uint8_t> firstFrame(const std::string& file) {
  const std::string raw = file + ".rgb";
  runCommand({"ffmpeg", "-v", "error", "-y", "-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw});
  std::ifstream in(raw, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
Rgb pixelAt(const std::vector<uint8_t>& frame, int width, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return at + 2 < frame.size() ? Rgb{frame[at], frame[at + 1], frame[at + 2]} : Rgb{};
}
bool nearlyWhite(Rgb p) { return p.r > 225 && p.g > 225 && p.b > 225; }

class WaylandWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A monitor grant that must survive window recordings.
    session->storeRecorderToken(session->grantedTokens().front());
    output_ = session->home() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".mp4";
  }
  void TearDown() override { session->stopAnimation(); }
  std::string windowTokenPath() const {
    return (fs::path(session->recorderTokenPath()).parent_path() / "window-restore-token").string();
  }

  // The window itself fills the file: its size, its white border at every corner (no bars
  // of a monitor-sized picture around it), its pattern inside.
  void expectTheWindowsPicture() {
    const auto file = probe(output_);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->width, kWindowSize);
    EXPECT_EQ(file->height, kWindowSize);
    const auto frame = firstFrame(output_);
    ASSERT_EQ(frame.size(), static_cast<size_t>(kWindowSize * kWindowSize * 3));
    for (const auto& [x, y] : {std::pair{3, 3}, {246, 3}, {3, 246}, {246, 246}, {125, 4}, {4, 125}})
      EXPECT_TRUE(nearlyWhite(pixelAt(frame, kWindowSize, x, y))) << "border at " << x << "," << y;
    EXPECT_FALSE(nearlyWhite(pixelAt(frame, kWindowSize, 125, 125))) << "the pattern inside";
  }

  std::string output_;
};

TEST_F(WaylandWindow, AStoredWindowGrantRecordsThatWindowAtItsOwnSize) {
  session->startAnimation();
  // The session's first window, without a desktop file: the shell calls it "window:1".
  session->storeRecorderToken(session->seedWindowGrant("window:1", "simple-shm"), "window-restore-token");
  const auto monitorToken = RestoreTokenStore(session->recorderTokenPath()).load();
  RecorderRun run({"--window", "12345", "--output", output_});
  run.expect("ready");
  const auto started = run.expect("started");
  EXPECT_EQ(started.value("width", 0), kWindowSize);
  EXPECT_EQ(started.value("height", 0), kWindowSize);
  std::this_thread::sleep_for(1500ms);
  run.send("stop\n");
  run.expect("stopped");
  EXPECT_EQ(run.expectEnd(), 0);
  expectTheWindowsPicture();
  // The window grant was renewed beside the monitor grant, which stays as it was.
  EXPECT_TRUE(RestoreTokenStore(windowTokenPath()).load());
  EXPECT_EQ(RestoreTokenStore(session->recorderTokenPath()).load(), monitorToken);
}

TEST_F(WaylandWindow, TheWindowPickedInTheDialogIsRecordedUntilItCloses) {
  session->startAnimation();
  session->storeRecorderToken("", "window-restore-token");
  RecorderRun run({"--window", "1", "--output", output_});
  // The dialog, centred on the monitor, lists the one window: click it, then Share. On a
  // slow machine the dialog may not be up yet: click again until the recorder goes on.
  std::optional<nlohmann::json> ready;
  for (int attempt = 0; attempt < 6 && !ready; ++attempt) {
    std::this_thread::sleep_for(2s);
    session->sendInput({"click:832,582", "click:1170,428"});
    ready = run.tryNext(3s);
  }
  ASSERT_TRUE(ready) << "the dialog was not answered";
  EXPECT_EQ(ready->value("type", ""), "ready");
  const auto started = run.expect("started");
  EXPECT_EQ(started.value("width", 0), kWindowSize);
  EXPECT_EQ(started.value("height", 0), kWindowSize);
  std::this_thread::sleep_for(1500ms);
  // The window closing ends the recording as on X11, with a file up to that moment.
  session->stopAnimation();
  const auto ended = run.expect("error");
  EXPECT_EQ(ended.value("code", ""), "stream-stopped");
  EXPECT_EQ(ended.value("message", ""), "the captured window was closed");
  const auto stopped = run.expect("stopped");
  EXPECT_EQ(run.expectEnd(), 0);
  expectTheWindowsPicture();
  const auto file = probe(output_);
  ASSERT_TRUE(file);
  EXPECT_NEAR(file->durationSec, stopped.value("durationMs", 0) / 1000.0, 0.4);
  EXPECT_GE(stopped.value("durationMs", 0), 1200);
  // The dialog's grant is kept for windows.
  EXPECT_TRUE(RestoreTokenStore(windowTokenPath()).load());
}

}  // namespace
}  // namespace vellmore::testing
