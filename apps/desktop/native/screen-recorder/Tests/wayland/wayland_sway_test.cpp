// vellmore-recorder on headless sway with xdg-desktop-portal-wlr (its chooser off, the
// output named in its config). The session's xdpw carries a test-only shim that lets it
// start a cast without a GPU (Tests/support/wayland_session_xdpw_shim.c).
#include <thread>

#include <gtest/gtest.h>

#include "platform/portal/restore_token_store.h"
#include "support/wayland_session.h"
#include "wayland_recorder_run.h"

namespace vellmore::testing {
namespace {

using namespace std::chrono_literals;

WaylandSession* session = nullptr;

WaylandSession::Options swaySession() {
  WaylandSession::Options options;
  options.monitors = {"1280x720"};
  options.sway = true;
  options.xdpwPreload = VELLMORE_XDPW_SHIM_PATH;
  return options;
}
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SharedWaylandSession(swaySession(), session));

// xdpw sends a picture only when the output changes, and none at all when it restores a
// grant: a still screen is recorded for its real length all the same, the first time (the
// portal's own choice) and when the stored grant is restored without asking.
TEST(WaylandSway, AStillScreenGivesAFileOfItsRealLength) {
  session->storeRecorderToken("");
  for (int take = 0; take < 2; ++take) {
    const std::string output = session->home() + "/still-" + std::to_string(take) + ".mp4";
    RecorderRun run({"--output", output});
    run.expect("ready");
    const auto started = run.expect("started");
    EXPECT_EQ(started.value("width", 0), 1280) << "take " << take;
    EXPECT_EQ(started.value("height", 0), 720) << "take " << take;
    std::this_thread::sleep_for(2s);
    run.send("stop\n");
    const auto stopped = run.expect("stopped");
    EXPECT_FALSE(stopped.value("held", false)) << "take " << take;
    EXPECT_EQ(run.expectEnd(), 0) << "take " << take;
    const auto file = probe(output);
    ASSERT_TRUE(file) << "take " << take;
    EXPECT_GE(stopped.value("durationMs", 0), 1500) << "take " << take;
    EXPECT_NEAR(file->durationSec, stopped.value("durationMs", 0) / 1000.0, 0.4) << "take " << take;
    // Persist mode 2: the grant is kept, and the second take restores it.
    EXPECT_TRUE(RestoreTokenStore(session->recorderTokenPath()).load()) << "take " << take;
  }
}

}  // namespace
}  // namespace vellmore::testing
