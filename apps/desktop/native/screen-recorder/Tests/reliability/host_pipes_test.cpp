// A host that misbehaves on the pipes: it stops reading stdout, or it floods stdin with
// commands, junk, binary bytes and endless lines. The first ends the process cleanly; the
// second leaves the control loop answering, in bounded memory.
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

namespace vellmore::testing::reliability {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A small screen (the fixture's): the memory check below is about the control loop, and
// at 1080p the encoder's warm-up (x264's pictures, allocated as its threads first need
// them) left the heap at the same step anywhere from 16 to 38 MB, run to run, as the
// scheduler had it; at 640x360 it stays within 2 MB.
class HostPipes : public RecorderTest {
 protected:
  std::unique_ptr<RecorderProcess> record(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--output", output.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<RecorderProcess>(args, xvfb.display(), tmpDir);
  }

  const fs::path output = folder / "take.mp4";
};

// Without a reader the next line raises SIGPIPE, whose default action ends the process:
// nothing it started is left running, and it leaves no file but the recording.
TEST_F(HostPipes, AHostThatStopsReadingEndsTheProcess) {
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held" : "recording");
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto run = hold ? record({"--hold"}) : record();
    ASSERT_TRUE(run->waitFor(hold ? "held" : "started")) << run->transcript();
    std::this_thread::sleep_for(500ms);
    const std::vector<pid_t> children = childrenOf(run->pid());
    run->process().closeStdout();
    run->process().write("pause\n");  // answered with a line that has nowhere to go
    EXPECT_EQ(run->process().wait(10s), 128 + SIGPIPE);
    for (const pid_t child : children) EXPECT_FALSE(processAlive(child)) << "child " << child << " still runs";
    EXPECT_TRUE(fs::is_empty(tmpDir));
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path(), output) << "stray file " << entry.path();
  }
}

// Reads lines until `count` events of `type` have come; false on time-out.
bool readEvents(RecorderProcess& run, const std::string& type, size_t count, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (run.eventsOfType(type).size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !run.waitFor(type, left)) return false;
  }
  return true;
}

std::string bytesWithoutLineEnds(std::mt19937_64& random, size_t size) {
  std::string bytes(size, '\0');
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : bytes) {
    b = static_cast<char>(byte(random));
    if (b == '\n') b = 'n';
  }
  return bytes;
}

TEST_F(HostPipes, FloodedInputLeavesTheControlLoopAnsweringInBoundedMemory) {
  auto random = seededEngine();
  auto run = record();
  ASSERT_TRUE(run->waitFor("started")) << run->transcript();

  // A flood of commands, written while the answers are read (both pipes would fill).
  constexpr size_t kPairs = 1500;  // about 90 KB of answers, more than a pipe holds
  std::string commands;
  for (size_t i = 0; i < kPairs; ++i) commands += "pause\nresume\n";
  std::thread writer([&] { run->process().write(commands); });
  const bool answered = readEvents(*run, "resumed", kPairs, 120s);
  writer.join();
  ASSERT_TRUE(answered) << "answers so far: " << run->eventsOfType("resumed").size();
  EXPECT_EQ(run->eventsOfType("paused").size(), kPairs);
  const size_t linesAfterCommands = run->rawLines().size();
  const auto baselineKb = anonymousResidentKb(run->pid());
  ASSERT_TRUE(baselineKb.has_value());

  // Junk that is not a command: near-words, binary bytes, a 64 MB line and 1 MB of binary
  // without LF. None of it may be answered or held in memory.
  std::string junk;
  for (int i = 0; i < 5000; ++i) junk += "GO\npause now\nstop.\n\x01\x02\xff\xfe\nresum\n\r\n";
  std::thread junkWriter([&] {
    run->process().write(junk);
    run->process().write(std::string(64u << 20, 'a'));
    run->process().write("\n");
    run->process().write(bytesWithoutLineEnds(random, 1u << 20));
    run->process().write("\n");
  });
  junkWriter.join();
  // Still answering, and only to the words it knows.
  run->process().write("pause\n");
  ASSERT_TRUE(run->waitFor("paused", 20s)) << "no answer after the junk";
  EXPECT_EQ(run->rawLines().size(), linesAfterCommands + 1) << run->transcript().substr(0, 2000);
  const auto afterJunkKb = anonymousResidentKb(run->pid());
  ASSERT_TRUE(afterJunkKb.has_value());
  EXPECT_LT(*afterJunkKb - *baselineKb, 32 * 1024) << "resident heap grew from " << *baselineKb << " KiB";
  run->process().write("resume\n");
  ASSERT_TRUE(run->waitFor("resumed", 20s));

  // Input that never ends a line, then the end of input: the recording is finished.
  run->process().write(bytesWithoutLineEnds(random, 8u << 20));
  run->process().closeStdin();
  EXPECT_EQ(run->finishRun(), 0) << run->transcript().substr(0, 2000);
  ASSERT_FALSE(run->events().empty());
  EXPECT_EQ(run->events().back().value("type", ""), "stopped");
  EXPECT_EQ(run->process().stderrText(), "");
  EXPECT_TRUE(readBack(output).opens);
}

}  // namespace
}  // namespace vellmore::testing::reliability
