// The deliverables as a host gets them: `cmake --install` of this build into a fresh prefix,
// and the recorder's Debian package unpacked into a folder, each run from there and not from
// the build tree.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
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

// Serves three purposes here: the tree that `cmake --install` installs from, the folder holding
// CPackConfig.cmake, and the text that must not turn up in a delivered binary's run path.
const std::string kBuildDir = VELLMORE_BUILD_DIR;

// `status` stays optional so that a run that yields no exit status compares unequal to 0 and fails
// the caller's check.
struct ProgramRun {
  std::vector<std::string> lines;
  std::optional<int> status;
  std::string errorText;
};

// Output is read to its end before the wait, so a child with much to print is not left blocked on
// a full pipe. Reading and waiting each have their own limit of 120 seconds. The error text is
// taken last, once the wait is over.
ProgramRun runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  Subprocess::Options options;
  options.env = env;
  options.pipeStdin = false;
  Subprocess child(argv, options);
  ProgramRun run;
  run.lines = child.readAllLines(std::chrono::seconds(120));
  run.status = child.wait(std::chrono::seconds(120));
  run.errorText = child.stderrText();
  return run;
}

// The run-path entries of an ELF file (RPATH and RUNPATH), as readelf prints them.
std::string runPathOf(const fs::path& file) {
  const CommandResult dynamic = runCommand({"readelf", "-d", file.string()});
  // EXPECT and not ASSERT, because gtest's fatal macros need a function returning void. After a
  // failure the caller goes on with whatever readelf printed.
  EXPECT_EQ(dynamic.status, 0) << file;
  std::istringstream lines(dynamic.out);
  std::string line, found;
  while (std::getline(lines, line))
    if (line.find("(RPATH)") != std::string::npos || line.find("(RUNPATH)") != std::string::npos) found += line + "\n";
  // Empty when the file has no run path at all, which callers searching for the build folder
  // accept as a pass.
  return found;
}

// `--list` of the recorder at `program` on a private X server: the one display it serves.
void expectListsTheDisplay(const fs::path& program) {
  Xvfb xvfb("800x600x24");
  const ProgramRun run = runProgram({program.string(), "--list"}, {{"DISPLAY", xvfb.display()}});
  // A failed ASSERT leaves only this helper, and the calling test goes on. The checks before each
  // index keep `lines[0]` and `displays[0]` from being read when they do not exist.
  ASSERT_EQ(run.status, 0) << run.errorText;
  ASSERT_EQ(run.lines.size(), 1u);
  const json event = json::parse(run.lines[0]);
  EXPECT_EQ(event["type"], "displays");
  ASSERT_EQ(event["displays"].size(), 1u);
  EXPECT_EQ(event["displays"][0]["width"], 800);
  EXPECT_EQ(event["displays"][0]["height"], 600);
  EXPECT_EQ(run.errorText, "");
}

// `extension` includes its dot, as in ".deb". Subfolders are not searched. None or several matches
// throw, which gtest reports as a failure of the running test.
fs::path onlyFileWithExtension(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == extension) found.push_back(entry.path());
  if (found.size() != 1) throw std::runtime_error("expected one " + extension + " in " + dir.string());
  return found[0];
}

// "libfoo1 (>= 1.2), libbar2" -> {"libfoo1", "libbar2"}; alternatives count each.
std::vector<std::string> packageNames(const std::string& depends) {
  std::vector<std::string> names;
  std::string name;
  bool inVersion = false;
  // Does nothing on an empty name, so runs of separators such as ", " add no blank entries.
  const auto flush = [&] {
    if (!name.empty()) names.push_back(name);
    name.clear();
  };
  // For "libc6 (>= 2.34), libfoo1" the space stores "libc6", everything from '(' to ')' is
  // skipped, the comma and space find an empty name, and "libfoo1" is stored by the last flush.
  for (char c : depends) {
    if (c == '(') inVersion = true;
    if (c == ')') inVersion = false;
    // The ')' has just cleared `inVersion`, so it needs its own test here, or it would be stored
    // as a name of its own.
    if (inVersion || c == ')' ) continue;
    if (c == ',' || c == '|' || c == ' ' || c == '\n') flush();
    else name += c;
  }
  // The last name may have no separator after it.
  flush();
  return names;
}

// Matching by prefix leaves the library's version number open: "libavcodec" accepts "libavcodec59"
// as well as a later one.
bool hasPackageStartingWith(const std::vector<std::string>& names, const std::string& prefix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

TEST(Packaging, InstalledPrefixRunsTheRecorderAndLoadsTheAddon) {
  TempDir prefix("vellmore-prefix");
  const CommandResult install = runCommand({VELLMORE_CMAKE_COMMAND, "--install", kBuildDir, "--prefix", prefix.path()});
  ASSERT_EQ(install.status, 0) << install.out;

  const fs::path recorder = prefix.path() / "bin" / "vellmore-recorder";
  ASSERT_TRUE(fs::exists(recorder)) << install.out;
  // Existence says nothing of the execute permission, so that is asked for separately.
  EXPECT_EQ(access(recorder.c_str(), X_OK), 0);
  EXPECT_TRUE(fs::exists(prefix.path() / "share" / "doc" / "vellmore-recorder" / "protocol.md"));
  // A run path into the build tree would let the program find libraries there and pass on this
  // machine, yet fail on a host without that tree.
  EXPECT_EQ(runPathOf(recorder).find(kBuildDir), std::string::npos) << runPathOf(recorder);
  expectListsTheDisplay(recorder);

#ifdef VELLMORE_NODE
  const fs::path package = prefix.path() / "lib" / "node_modules" / "quorvel-web-auth";
  const fs::path module = package / "prebuilds" / "linux-x64" / "quorvel-web-auth.node";
  for (const char* file : {"package.json", "index.js", "binding.js", "index.d.ts", "README.md", "CMakeLists.txt",
                           "web_auth.cpp", "scripts/install.js"})
    EXPECT_TRUE(fs::exists(package / file)) << file;
  ASSERT_TRUE(fs::exists(module));
  EXPECT_EQ(runPathOf(module).find(kBuildDir), std::string::npos) << runPathOf(module);

  // By the package folder alone: no variable names a module.
  const ProgramRun loaded = runProgram(
      {VELLMORE_NODE, "-e",
       "const a = require(process.argv[1]); console.log(typeof a.start, typeof a.cancel, a.start.length >= 0)",
       package.string()},
      {{"QUORVEL_WEB_AUTH_ADDON", ""}, {"LD_PRELOAD", VELLMORE_NODE_PRELOAD}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(loaded.status, 0) << loaded.errorText;
  // `console.log` puts one space between its arguments, so both functions and the comparison give
  // exactly this one line.
  EXPECT_EQ(loaded.lines, std::vector<std::string>{"function function true"}) << loaded.errorText;
#endif
}

TEST(Packaging, DebianPackageDependsOnRuntimeLibrariesAndRunsUnpacked) {
  TempDir work("vellmore-deb");
  // `-B` sends the package to the fresh folder, so a .deb left by an earlier run cannot be picked
  // up by the search below.
  const CommandResult pack = runCommand({VELLMORE_CPACK_COMMAND, "--config", kBuildDir + "/CPackConfig.cmake", "-G",
                                         "DEB", "-B", work.path().string()});
  ASSERT_EQ(pack.status, 0) << pack.out;
  const fs::path deb = onlyFileWithExtension(work.path(), ".deb");
  EXPECT_TRUE(deb.filename().string().starts_with("vellmore-recorder_")) << deb;

  const CommandResult fields = runCommand({"dpkg-deb", "-f", deb.string(), "Package", "Depends", "Description"});
  ASSERT_EQ(fields.status, 0);
  EXPECT_NE(fields.out.find("Package: vellmore-recorder\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Description: Screen recorder"), std::string::npos) << fields.out;
  // Asked for a single field, dpkg-deb prints the bare value. With several fields, as above, it
  // puts "Depends:" in front, which `packageNames` would take for a package.
  const CommandResult dependsField = runCommand({"dpkg-deb", "-f", deb.string(), "Depends"});
  const std::vector<std::string> depends = packageNames(dependsField.out);
  // An empty list would let the "-dev" loop and the checks for unused libraries pass without
  // testing anything.
  ASSERT_FALSE(depends.empty()) << fields.out;
  for (const std::string& name : depends) EXPECT_FALSE(name.ends_with("-dev")) << name;
  // The libraries the recorder calls, as their runtime packages.
  for (const char* runtime : {"libc6", "libstdc++6", "libxcb1", "libxcb-shm0", "libxcb-randr0", "libavcodec",
                              "libavformat", "libavutil", "libswresample", "libpulse0", "libyuv0"})
    EXPECT_TRUE(hasPackageStartingWith(depends, runtime)) << runtime << " missing from " << dependsField.out;
  // And none it does not call.
  for (const char* unused : {"libswscale", "libxcb-image", "libxcb-shape", "libxcb-ewmh", "libxcb-icccm"})
    EXPECT_FALSE(hasPackageStartingWith(depends, unused)) << unused << " in " << dependsField.out;

  // Debian policy as lintian checks it: no error, no warning, and in a hardened build none of
  // its hardening notes (fortified functions, BIND_NOW, PIE, stack protector).
  const CommandResult lint = runCommand({"lintian", "--display-info", "--fail-on", "error,warning", deb.string()});
  EXPECT_EQ(lint.status, 0) << lint.out;
  std::istringstream tags(lint.out);
  for (std::string tag; std::getline(tags, tag);) {
    EXPECT_FALSE(tag.starts_with("E: ") || tag.starts_with("W: ")) << tag;
    // Hardening tags can be mere information, which does not fail lintian's exit status, so they
    // are looked for in the text, and only when the build was hardened.
    if (VELLMORE_HARDENED) {
      EXPECT_EQ(tag.find("hardening-"), std::string::npos) << tag;
    }
  }

  const fs::path root = work.path() / "root";
  // `-x` only extracts the files: nothing is installed and no dependency is fetched, so the
  // recorder runs with the libraries this machine already has.
  ASSERT_EQ(runCommand({"dpkg-deb", "-x", deb.string(), root.string()}).status, 0);
  const fs::path recorder = root / "usr" / "bin" / "vellmore-recorder";
  ASSERT_TRUE(fs::exists(recorder));
  EXPECT_TRUE(fs::exists(root / "usr" / "share" / "doc" / "vellmore-recorder" / "protocol.md"));
  const ProgramRun help = runProgram({recorder.string(), "--help"});
  EXPECT_EQ(help.status, 0);
  ASSERT_FALSE(help.lines.empty());
  EXPECT_EQ(help.lines[0], "vellmore-recorder --output <file.mp4> [options]");
  // The manual page lists every option the usage text does.
  const CommandResult manual =
      runCommand({"gzip", "-dc", (root / "usr" / "share" / "man" / "man1" / "vellmore-recorder.1.gz").string()});
  ASSERT_EQ(manual.status, 0);
  std::set<std::string> described;  // the first word of each bold macro line (.B, .BI, .BR)
  std::istringstream page(manual.out);
  for (std::string macro, word; std::getline(page, macro);) {
    // Drops the backslash of each escaped hyphen, turning `\-\-list` into `--list`. The search
    // resumes at the hyphen that moved into its place.
    for (std::size_t at = 0; (at = macro.find("\\-", at)) != std::string::npos;) macro.erase(at, 1);
    std::istringstream words(macro);
    // The second read replaces the macro name with the word after it. A macro line with nothing
    // after the macro adds nothing.
    if (words >> word && (word == ".B" || word == ".BI" || word == ".BR") && words >> word) described.insert(word);
  }
  for (const std::string& line : help.lines) {
    if (!line.starts_with("  --")) continue;
    // For "  --list  text" the next space is at 8, so 8 - 2 = 6 characters from position 2 give
    // "--list". With no further space the count is huge and `substr` stops at the end of the line.
    const std::string option = line.substr(2, line.find(' ', 2) - 2);
    EXPECT_TRUE(described.contains(option)) << option << " missing from the manual page";
  }
  expectListsTheDisplay(recorder);
}

}  // namespace
}  // namespace vellmore::testing
