// The machine's limits run out under the recorder (prlimit): a file-size limit fails the
// file's writes, which ends the run with "write-failed" and keeps what was written; too
// few descriptors or threads fail wherever they run out, and every such run still ends
// with a closing line and its exit status, never with an abort or text on stderr; once
// recording started, its file is finished whatever the closing line.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/fault_harness.h"
#include "support/mp4_boxes.h"

namespace vellmore::testing::reliability {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Limits : public RecorderTest {
 protected:
  Limits() : RecorderTest("1280x720x24") {
    // Open to the unprivileged user of the thread-limit runs.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(tmpDir, fs::perms::all);
    fs::permissions(folder, fs::perms::all);
  }
  std::unique_ptr<RecorderProcess> record(std::vector<std::string> launcher) {
    launcher.push_back("--");
    fs::remove(folder / "take.mp4");  // a run that never starts writing leaves none behind
    return std::make_unique<RecorderProcess>(std::vector<std::string>{"--output", (folder / "take.mp4").string()},
                                             xvfb.display(), tmpDir, std::map<std::string, std::string>{},
                                             Launch{std::move(launcher), std::nullopt});
  }
};

TEST_F(Limits, AFileSizeLimitEndsTheRunWithWriteFailedAndAPlayableFile) {
  MovingScene scene(xvfb.display(), 1280, 720);
  constexpr uintmax_t kLimit = 300'000;
  auto run = record({"prlimit", "--fsize=" + std::to_string(kLimit)});
  ASSERT_TRUE(run->waitFor("started")) << run->transcript();
  // Test-side watch of the file: wait until it reached the limit.
  const fs::path file = folder / "take.mp4";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::error_code ignored;
  while (fs::file_size(file, ignored) < kLimit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(fs::file_size(file, ignored), kLimit) << run->transcript();
  run->process().write("stop\n");
  ASSERT_EQ(run->finishRun(), 1) << run->transcript();
  const auto& last = run->events().back();
  EXPECT_EQ(last.value("code", ""), "write-failed") << run->transcript();
  EXPECT_NE(last.value("message", "").find("File too large"), std::string::npos) << last.dump();
  EXPECT_EQ(run->process().stderrText(), "");
  const FileReadBack readBackFile = readBack(file);
  EXPECT_TRUE(readBackFile.opens);
  EXPECT_GT(readBackFile.videoPackets, 0);
}

// A run under `limit` ends by itself or on "stop" with a closing line that fits its exit
// status. Where the limit is met depends on the machine, so any closing line will do; but
// a run that started and created its file leaves it finished: its header states the
// length its fragments hold, whether it stopped or ran out of a thread or pipe it needed
// later. (The file itself may be what the limit refused: "cannot create".)
void expectAClosingLine(RecorderProcess& run, const fs::path& file) {
  run.waitFor("started", 10s);
  run.process().write("stop\n");
  const std::optional<int> status = run.finishRun(30s);
  ASSERT_TRUE(status.has_value()) << "the run did not end\n" << run.transcript();
  ASSERT_FALSE(run.events().empty()) << "no line at all; status " << *status;
  const auto& last = run.events().back();
  const std::string type = last.value("type", "");
  if (type == "stopped") {
    // Nothing written ("held" true) ends with 1, a finished file with 0.
    EXPECT_EQ(*status, last.value("held", false) ? 1 : 0) << run.transcript();
  } else {
    EXPECT_EQ(type, "error") << run.transcript();
    EXPECT_EQ(*status, 1) << run.transcript();
    EXPECT_FALSE(last.value("message", "").empty());
  }
  EXPECT_EQ(run.process().stderrText(), "");
  if (run.eventsOfType("started").empty() || !fs::exists(file)) return;
  const Mp4File written = readMp4(file.string());
  ASSERT_EQ(written.error, "") << run.transcript();
  const Mp4Track* video = written.trackOfHandler("vide");
  ASSERT_NE(video, nullptr) << run.transcript();
  EXPECT_FALSE(video->samples.empty()) << run.transcript();
  EXPECT_TRUE(written.mehdDuration.has_value()) << "the file was not finished\n" << run.transcript();
  EXPECT_GT(written.mvhdDuration, 0u) << run.transcript();
  EXPECT_EQ(headerLengthProblems(written, 1.0 / 30), "") << run.transcript();
  EXPECT_EQ(readBack(file).decodeErrors, "") << run.transcript();
}

TEST_F(Limits, TooFewDescriptorsOrThreadsEndWithAClosingLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime needs descriptors and threads of its own and reports on stderr
  // when it runs short (a type check that cannot read memory), which is not the recorder's.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  const bool root = ::geteuid() == 0;
  // Descriptors: from too few to open the display to just too few for the last steps.
  for (const int files : {6, 8, 10, 12, 16}) {
    SCOPED_TRACE("descriptors " + std::to_string(files));
    auto run = record({"prlimit", "--nofile=" + std::to_string(files)});
    expectAClosingLine(*run, folder / "take.mp4");
  }
  // Threads: the process limit only binds an unprivileged user.
  if (!root || runCommand({"sh", "-c", "command -v setpriv"}).status != 0) {
    std::printf("not root or no setpriv: the thread limits are not tried\n");
    return;
  }
  for (const int processes : {4, 12, 14, 16, 18}) {
    SCOPED_TRACE("processes " + std::to_string(processes));
    auto run = record({"prlimit", "--nproc=" + std::to_string(processes), "--", "setpriv", "--reuid=65534",
                       "--regid=65534", "--clear-groups"});
    expectAClosingLine(*run, folder / "take.mp4");
  }
}

}  // namespace
}  // namespace vellmore::testing::reliability
