// The diagnostic log: what it refuses to open, the form of its lines, and lines written by
// many threads at once.
#include "platform/diagnostic_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vellmore {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> linesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DiagnosticLog, IsOffForPathsItMustNotWriteThrough) {
  TempDir dir("vellmore-log");
  const fs::path target = dir.path() / "target";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // any log is opened.
  std::ofstream(target) << "keep\n";
  fs::create_symlink(target, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // nobody reads it: opening must not block

  // `isNull` is separate because a `std::string` cannot hold a null pointer, and a null path and
  // an empty one are both tested.
  const struct {
    const char* name;
    std::string path;
    bool isNull;
  } cases[] = {
      {"unset", "", true},
      {"empty", "", false},
      {"symbolic link", (dir.path() / "link").string(), false},
      {"FIFO", (dir.path() / "fifo").string(), false},
      {"directory", dir.path().string(), false},
      {"missing folder", (dir.path() / "absent" / "log").string(), false},
  };
  for (const auto& c : cases) {
    DiagnosticLog log(c.isNull ? nullptr : c.path.c_str());
    EXPECT_FALSE(log.enabled()) << c.name;
    log.write("topic", "text");  // a no-op, not a crash
  }
  // Unchanged content shows that nothing was written through the link.
  EXPECT_EQ(linesOf(target), std::vector<std::string>{"keep"});
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(DiagnosticLog, AppendsOneEscapedLinePerEntryToAPrivateFile) {
  TempDir dir("vellmore-log");
  const fs::path file = dir.path() / "recorder.log";
  std::ofstream(file) << "earlier run\n";
  {
    // The inner scope destroys the log before the file is read back.
    DiagnosticLog log(file.c_str());
    ASSERT_TRUE(log.enabled());
    log.line("pipewire", "format ", 1920, "x", 1080, " at ", 59.94, " Hz");
    log.write("portal", "reason: line one\nline two\t\x7f");
  }
  const std::vector<std::string> lines = linesOf(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{13} \[\d+\] pipewire: format 1920x1080 at 59\.94 Hz)")))
      << lines[1];
  // The line break inside the text becomes the four characters `\x0a`, which keeps the entry on
  // one line and the count above at three.
  EXPECT_TRUE(lines[2].ends_with("] portal: reason: line one\\x0aline two\\x09\\x7f")) << lines[2];

  // The first file existed beforehand with a mode of its own, so only a file the log creates
  // itself can show which permissions it sets.
  const fs::path created = dir.path() / "new.log";
  { DiagnosticLog log(created.c_str()); }
  struct stat status {};
  ASSERT_EQ(::stat(created.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A value that counts how often it is formatted.
struct CountsFormatting {
  // A pointer, so that the count reaches the test even if the value is copied on its way to the
  // stream.
  int* count;
  friend std::ostream& operator<<(std::ostream& out, const CountsFormatting& value) {
    ++*value.count;
    return out;
  }
};

TEST(DiagnosticLog, FormatsNothingWhenOff) {
  int formatted = 0;
  DiagnosticLog off(nullptr);
  off.line("encoder", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);

  TempDir dir("vellmore-log");
  DiagnosticLog on((dir.path() / "log").c_str());
  on.line("encoder", CountsFormatting{&formatted});
  // Shows that the counter does work, so the zero above means that formatting was skipped.
  EXPECT_EQ(formatted, 1);
}

TEST(DiagnosticLog, LinesOfManyThreadsNeverMix) {
  TempDir dir("vellmore-log");
  const fs::path file = dir.path() / "log";
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  {
    // Declared before the threads and destroyed after they are joined, since all of them write
    // through this one log.
    DiagnosticLog log(file.c_str());
    std::vector<std::thread> writers;
    const std::string padding(300, 'p');  // longer lines make a torn write likelier
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log.line("drop", "writer ", t, " line ", i, " ", padding, " end");
      });
    for (auto& writer : writers) writer.join();
  }
  const std::vector<std::string> lines = linesOf(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex whole(R"(\d+ \[\d+\] drop: writer \d line \d+ p{300} end)");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
    // "writer " is 7 characters long, so this reads the single digit after it. More than ten
    // threads would break both this and the `\d` in the pattern.
    const int writer = line[line.find("writer ") + 7] - '0';
    // Lines of different writers may alternate, but each writer's numbers must rise by one. The
    // space after the number keeps 1 from matching 10, and a wrong number gives `npos`, which
    // differs from the position of " line ".
    EXPECT_EQ(line.find(" line " + std::to_string(next[static_cast<std::size_t>(writer)]) + " "), line.find(" line "));
    ++next[static_cast<std::size_t>(writer)];
  }
}

}  // namespace
}  // namespace vellmore
