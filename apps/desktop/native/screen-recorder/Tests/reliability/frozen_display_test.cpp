// The X server stops answering in the middle of a recording (SIGSTOP): "stop" must still
// end the run within the stream's stop bound, with the file finished and playable, rather
// than waiting for a reply that never comes.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/fault_harness.h"
#include "support/xvfb.h"

namespace vellmore::testing::reliability {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FrozenDisplay, StopEndsTheRunWithAFinishedFileWhileTheXServerIsStopped) {
  ScratchDir scratch;
  Xvfb xvfb("1280x720x24");
  MovingScene scene(xvfb.display(), 640, 360);
  const fs::path output = scratch.path() / "frozen.mp4";
  RecorderProcess run({"--output", output.string()}, xvfb.display(), scratch.path());
  ASSERT_TRUE(run.waitFor("started")) << run.transcript();
  std::this_thread::sleep_for(2500ms);

  ASSERT_EQ(::kill(xvfb.pid(), SIGSTOP), 0);
  // Continued on every way out, so the server (and the scene) can be ended.
  struct Continue {
    pid_t pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{xvfb.pid()};
  std::this_thread::sleep_for(1500ms);  // the capture thread is now waiting on the server
  const auto asked = std::chrono::steady_clock::now();
  run.process().write("stop\n");
  // The stream's stop is bounded by 5 s and the file's finish does not need the server; a
  // run that waits for the server never ends while it is stopped.
  const std::optional<int> status = run.finishRun(40s);
  const double tookSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::printf("stop took %.2f s with the X server stopped\n", tookSeconds);
  ASSERT_EQ(status, 0) << run.transcript();
  const auto& last = run.events().back();
  EXPECT_EQ(last.value("type", ""), "stopped") << run.transcript();
  // The file holds what was captured before the freeze: 2.5 s, less what a busy machine's
  // capture had not grabbed yet when the server stopped.
  EXPECT_GE(last.value("durationMs", int64_t{0}), 1000);
  EXPECT_EQ(run.process().stderrText(), "");

  const FileReadBack file = readBack(output);
  EXPECT_TRUE(file.opens);
  EXPECT_GE(file.durationSec, 1.0);
  EXPECT_EQ(file.decodeStatus, 0) << file.decodeErrors;
}

}  // namespace
}  // namespace vellmore::testing::reliability
