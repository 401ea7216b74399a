// The diagnostic log of a real recording: asked for by VELLMORE_RECORDER_LOG, it tells what
// was negotiated and chosen and why the run ended, while stdout carries only the events and
// stderr nothing.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace vellmore::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stream-buffer iterators keep whitespace and line breaks. A file that cannot be opened yields
// an empty string, so a missing log shows up as failed searches in the test.
std::string contentsOf(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DiagnosticLogEndToEnd, ARecordingLogsItsSettingsAndItsEndingAndStderrStaysSilent) {
  Xvfb xvfb("640x480x24");
  TempDir dir("vellmore-log-e2e");
  const fs::path log = dir.path() / "recorder.log";
  Subprocess::Options options;
  options.env["DISPLAY"] = xvfb.display();
  options.env["VELLMORE_RECORDER_LOG"] = log.string();
  const char* tsan = std::getenv("TSAN_OPTIONS");
  // getenv returns null for an unset variable, which must not be turned into a std::string.
  options.env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + " report_thread_leaks=0";
  Subprocess recorder({VELLMORE_RECORDER_PATH, "--output", (dir.path() / "take.mp4").string(), "--fps", "10"},
                      options);
  std::vector<std::string> lines;
  // Each read takes exactly one line, so these must be the first two lines on stdout and in this
  // order. Any log text that leaked in between would fail here.
  for (const char* type : {"\"ready\"", "\"started\""}) {
    const auto line = recorder.readLine(30s);
    ASSERT_TRUE(line) << "no " << type;
    EXPECT_NE(line->find(type), std::string::npos) << *line;
  }
  recorder.write("stop\n");
  // Reads what is left on stdout; the single remaining line has to be the `stopped` event.
  const auto rest = recorder.readAllLines(30s);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_NE(rest[0].find("\"stopped\""), std::string::npos) << rest[0];
  EXPECT_EQ(recorder.wait(30s), 0);
  EXPECT_EQ(recorder.stderrText(), "");

  // The log is read only after the process has exited, since its last expected entry is the exit
  // status.
  const std::string text = contentsOf(log);
  // The interval follows from `--fps 10`: 1,000,000 us / 10 = 100,000 us per frame.
  for (const char* expected : {"] capture: frames 640x480, one every 100000 us", "] x11: grabbing the root window",
                               "] encoder: video: ", "] host: {\"type\":\"started\"", "] end: the host's stop",
                               "] host: {\"type\":\"stopped\"", "] end: exit status 0"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
  EXPECT_EQ(text.find("] encoder: audio"), std::string::npos) << "no --system-audio, no audio track:\n" << text;
  // The mask leaves only the nine permission bits, and they must be exactly read and write for the
  // owner: the log is closed to group and others.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace vellmore::testing
