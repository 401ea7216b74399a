// Endings at random moments of real recordings: SIGKILL leaves a file that plays and keeps
// all but the last few seconds; SIGTERM and SIGINT end each phase of a run with its own
// closing line and status, and a repeated signal never cuts a finish short.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/fault_harness.h"
#include "support/xvfb.h"

namespace vellmore::testing::reliability {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// What a finished file may lose at most, in seconds: a fragment is cut every 2 s, plus a
// frame or two still in the encoder.
constexpr double kKillLossLimitSec = 3.0;

std::chrono::milliseconds uniformMs(std::mt19937_64& random, int from, int to) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(from, to)(random));
}

double secondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class RandomEndings : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VELLMORE_LONG_SUITE
    if (!longRunsWanted()) GTEST_SKIP() << "the long runs need VELLMORE_LONG_TESTS=1";
#endif
    scene = std::make_unique<MovingScene>(xvfb.display(), 640, 360);
  }

  // The recorder writing run `index` of this test into the scratch folder.
  std::unique_ptr<RecorderProcess> startRun(int index, bool hold) {
    output = scratch.path() / ("run-" + std::to_string(index) + ".mp4");
    tmpDir = scratch.path() / ("tmp-" + std::to_string(index));
    fs::create_directories(tmpDir);
    std::vector<std::string> args = {"--output", output.string()};
    if (hold) args.push_back("--hold");
    return std::make_unique<RecorderProcess>(args, xvfb.display(), tmpDir);
  }

  // A finished file: it plays without a decode error, and its last frame sits where
  // "stopped" says the recording ended.
  void expectCompleteFile(const json& stopped) {
    const FileReadBack file = readBack(output);
    EXPECT_TRUE(file.opens);
    EXPECT_EQ(file.decodeErrors, "");
    EXPECT_EQ(file.decodeStatus, 0);
    EXPECT_GT(file.videoPackets, 0);
    EXPECT_NEAR(file.lastVideoTimeSec, static_cast<double>(stopped.value("durationMs", int64_t{-1000})) / 1000.0, 0.12);
  }

  // Exactly one "stopped", as the last line, and nothing on stderr.
  json expectOneClosingStopped(RecorderProcess& run) {
    const auto stopped = run.eventsOfType("stopped");
    EXPECT_EQ(stopped.size(), 1u) << run.transcript();
    EXPECT_TRUE(!run.events().empty() && run.events().back().value("type", "") == "stopped") << run.transcript();
    EXPECT_EQ(run.eventsOfType("error").size(), 0u) << run.transcript();
    EXPECT_EQ(run.process().stderrText(), "");
    return stopped.empty() ? json::object() : stopped.front();
  }

  Xvfb xvfb;
  ScratchDir scratch;
  std::unique_ptr<MovingScene> scene;
  fs::path output;
  fs::path tmpDir;
};

TEST_F(RandomEndings, SigkillLeavesAFileThatPlaysUpToTheLastSeconds) {
  auto random = seededEngine();
  const int runs = runCount(4, 24);
  for (int index = 0; index < runs; ++index) {
    // One run in four is killed during start-up, the others while recording.
    const bool duringStartUp = index % 4 == 3;
    auto run = startRun(index, false);
    std::optional<double> recordedSec;
    if (duringStartUp) {
      std::this_thread::sleep_for(uniformMs(random, 0, 250));
    } else {
      ASSERT_TRUE(run->waitFor("started")) << run->transcript();
      const auto startedAt = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(uniformMs(random, 0, 7000));
      recordedSec = secondsSince(startedAt);
    }
    SCOPED_TRACE("run " + std::to_string(index) +
                 (recordedSec ? ", killed " + std::to_string(*recordedSec) + " s after started" : ", start-up"));
    run->process().signal(SIGKILL);
    EXPECT_EQ(run->finishRun(), 128 + SIGKILL);
    EXPECT_EQ(run->eventsOfType("stopped").size(), 0u);

    if (!fs::exists(output)) {
      EXPECT_FALSE(recordedSec && *recordedSec > kKillLossLimitSec) << "no file after a recording of " << *recordedSec;
      continue;
    }
    const FileReadBack file = readBack(output);
    EXPECT_TRUE(file.opens) << fs::file_size(output) << " bytes";
    // Killed before the first fragment: headers only, which open but hold no picture that
    // ffmpeg could decode; allowed only within the loss limit.
    const bool headersOnly = file.videoPackets == 0 && (!recordedSec || *recordedSec <= kKillLossLimitSec);
    if (!headersOnly) {
      EXPECT_EQ(file.decodeErrors, "");
      EXPECT_EQ(file.decodeStatus, 0);
    }
    if (recordedSec) {
      EXPECT_GE(file.lastVideoTimeSec, *recordedSec - kKillLossLimitSec);
    }
  }
}

// A screen where nothing changes: the writer then encodes only periodic repeats, and the
// file must still reach as close to the kill as a moving one.
TEST(StillScreenEndings, SigkillKeepsAllButTheLastSecondsOfAStillScreen) {
#ifdef VELLMORE_LONG_SUITE
  if (!longRunsWanted()) GTEST_SKIP() << "the long runs need VELLMORE_LONG_TESTS=1";
#endif
  Xvfb xvfb;
  ScratchDir scratch;
  auto random = seededEngine();
  const int runs = runCount(3, 12);
  for (int index = 0; index < runs; ++index) {
    const fs::path output = scratch.path() / ("still-" + std::to_string(index) + ".mp4");
    const fs::path tmpDir = scratch.path() / ("tmp-still-" + std::to_string(index));
    fs::create_directories(tmpDir);
    RecorderProcess run({"--output", output.string()}, xvfb.display(), tmpDir);
    ASSERT_TRUE(run.waitFor("started")) << run.transcript();
    const auto startedAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(uniformMs(random, 3500, 7500));
    const double recordedSec = secondsSince(startedAt);
    SCOPED_TRACE("run " + std::to_string(index) + ", killed " + std::to_string(recordedSec) + " s after started");
    run.process().signal(SIGKILL);
    EXPECT_EQ(run.finishRun(), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(output));
    const FileReadBack file = readBack(output);
    EXPECT_TRUE(file.opens);
    EXPECT_EQ(file.decodeErrors, "");
    EXPECT_GE(file.durationSec, recordedSec - kKillLossLimitSec);
  }
}

enum class Moment { StartUp, Held, Recording, Finishing };

const char* nameOf(Moment moment) {
  switch (moment) {
    case Moment::StartUp: return "start-up";
    case Moment::Held: return "held";
    case Moment::Recording: return "recording";
    case Moment::Finishing: return "finishing";
  }
  return "?";
}

TEST_F(RandomEndings, StopSignalsEndEveryPhaseWithItsClosingLine) {
  auto random = seededEngine();
  const int runs = runCount(10, 52);
  constexpr Moment kMoments[] = {Moment::StartUp, Moment::Held, Moment::Recording, Moment::Finishing, Moment::Recording};
  for (int index = 0; index < runs; ++index) {
    const Moment moment = kMoments[static_cast<std::size_t>(index) % std::size(kMoments)];
    const int sig = std::bernoulli_distribution(0.5)(random) ? SIGTERM : SIGINT;
    const bool hold = moment == Moment::Held || (moment == Moment::StartUp && index % 2 == 0);
    SCOPED_TRACE("run " + std::to_string(index) + ": " + nameOf(moment) + (hold ? " with hold" : "") + ", " +
                 (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    auto run = startRun(index, hold);

    switch (moment) {
      case Moment::StartUp: {
        std::this_thread::sleep_for(uniformMs(random, 0, 250));
        run->process().signal(sig);
        const auto status = run->finishRun();
        ASSERT_TRUE(status.has_value());
        const bool anyClosingLine = !run->eventsOfType("stopped").empty() || !run->eventsOfType("error").empty();
        if (*status == 128 + sig) {
          // Before the handlers: the default action, and no closing line.
          EXPECT_FALSE(anyClosingLine) << run->transcript();
        } else if (*status == 1) {
          // Handlers in place, nothing written yet.
          const json stopped = expectOneClosingStopped(*run);
          EXPECT_EQ(stopped.value("held", false), true);
          EXPECT_EQ(stopped.value("durationMs", -1), 0);
          EXPECT_FALSE(fs::exists(output));
        } else {
          // Handlers in place and the first frames written: an ordinary finish.
          ASSERT_EQ(*status, 0) << run->transcript();
          EXPECT_FALSE(hold);
          const json stopped = expectOneClosingStopped(*run);
          EXPECT_FALSE(stopped.value("held", false));
          if (stopped.value("durationMs", 0) > 0) expectCompleteFile(stopped);
        }
        break;
      }
      case Moment::Held: {
        ASSERT_TRUE(run->waitFor("held")) << run->transcript();
        std::this_thread::sleep_for(uniformMs(random, 50, 800));
        run->process().signal(sig);
        EXPECT_EQ(run->finishRun(), 1);
        const json stopped = expectOneClosingStopped(*run);
        EXPECT_EQ(stopped.value("held", false), true);
        EXPECT_EQ(stopped.value("durationMs", -1), 0);
        EXPECT_FALSE(fs::exists(output));
        break;
      }
      case Moment::Recording: {
        ASSERT_TRUE(run->waitFor("started")) << run->transcript();
        std::this_thread::sleep_for(uniformMs(random, 0, 2000));
        run->process().signal(sig);
        EXPECT_EQ(run->finishRun(), 0);
        const json stopped = expectOneClosingStopped(*run);
        EXPECT_FALSE(stopped.contains("held"));
        expectCompleteFile(stopped);
        break;
      }
      case Moment::Finishing: {
        ASSERT_TRUE(run->waitFor("started")) << run->transcript();
        std::this_thread::sleep_for(uniformMs(random, 300, 1500));
        // The finish begins by "stop" or by a first signal; more signals follow while it runs.
        if (std::bernoulli_distribution(0.5)(random)) run->process().write("stop\n");
        else run->process().signal(sig);
        for (int extra = std::uniform_int_distribution<int>(1, 3)(random); extra > 0; --extra) {
          std::this_thread::sleep_for(uniformMs(random, 0, 60));
          run->process().signal(std::bernoulli_distribution(0.5)(random) ? SIGTERM : SIGINT);
        }
        EXPECT_EQ(run->finishRun(), 0);
        const json stopped = expectOneClosingStopped(*run);
        EXPECT_FALSE(stopped.contains("held"));
        expectCompleteFile(stopped);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace vellmore::testing::reliability
