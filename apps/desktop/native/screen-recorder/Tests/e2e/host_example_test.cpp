// examples/host.mjs, the host developers' example, run by node against the built recorder on a
// private Xvfb: a whole recording with hold, go, pause, resume and stop, and a failing start.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace vellmore::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the example host as a child process and checks what it prints. Both tests go through
// runExample, which turns the child's output into an ExampleRun: the event types in order, their
// parsed JSON, the final line and the exit status. The tests compare the whole type sequence, so
// an extra, absent or reordered event fails them, and then check the closing line, which is plain
// text and not an event.
struct ExampleRun {
  std::vector<std::string> types;  // of the "event <type> <line>" lines, in order
  std::vector<json> events;
  std::string lastLine;
  std::optional<int> status;
  std::string errorText;
};

ExampleRun runExample(const std::string& output) {
  Xvfb xvfb("640x480x24");
  Subprocess::Options options;
  options.env["DISPLAY"] = xvfb.display();
  options.pipeStdin = false;
  Subprocess example({VELLMORE_NODE, VELLMORE_HOST_EXAMPLE, VELLMORE_RECORDER_PATH, output, "1"}, options);
  ExampleRun run;
  for (const std::string& line : example.readAllLines()) {
    // Set before the filter below, so after the loop it holds the closing summary or failure line,
    // which has no "event " prefix.
    run.lastLine = line;
    if (!line.starts_with("event ")) continue;
    // The prefix is 6 characters long. In "event ready {...}" the space is found at 11, so the
    // type is the 5 characters from 6 and the JSON starts at 12.
    const size_t space = line.find(' ', 6);
    run.types.push_back(line.substr(6, space - 6));
    run.events.push_back(json::parse(line.substr(space + 1)));
  }
  run.status = example.wait();
  run.errorText = example.stderrText();
  return run;
}

TEST(HostExample, RecordsThroughHoldPauseAndStop) {
  TempDir dir("host-example");
  const std::string output = (dir.path() / "take.mp4").string();
  const ExampleRun run = runExample(output);
  EXPECT_EQ(run.status, 0) << run.lastLine << run.errorText;
  EXPECT_EQ(run.types, (std::vector<std::string>{"permission", "displays", "ready", "held", "started", "paused",
                                                 "resumed", "stopped"}))
      << run.lastLine;
  ASSERT_FALSE(run.events.empty());
  const json& stopped = run.events.back();
  EXPECT_EQ(stopped["path"], output);
  EXPECT_FALSE(stopped.contains("held"));
  // Rebuilt from the stopped event, so the summary must give the same duration and path as the
  // event.
  EXPECT_EQ(run.lastLine, "recorded " + std::to_string(stopped["durationMs"].get<int64_t>()) + " ms to " + output);
  EXPECT_GT(fs::file_size(output), 0u);
  EXPECT_EQ(run.errorText, "");
}

TEST(HostExample, ReportsTheRecordersErrorAndFails) {
  TempDir dir("host-example");
  // The "missing" directory is never created, so the start fails at the writer and no "ready"
  // appears among the types.
  const ExampleRun run = runExample((dir.path() / "missing" / "take.mp4").string());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.types, (std::vector<std::string>{"permission", "displays", "error"}));
  EXPECT_TRUE(run.lastLine.starts_with("recorder failed: writer-failed: ")) << run.lastLine;
}

}  // namespace
}  // namespace vellmore::testing
