// The output's file system fills up during a recording (a 3 MB tmpfs; needs root): "stop"
// then reports "write-failed" with a readable message and exit 1, and what reached the
// disk before it filled still plays.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/fault_harness.h"
#include "support/xvfb.h"

namespace vellmore::testing::reliability {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A small tmpfs mounted for the test, lazily unmounted when it ends.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    fs::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=3m") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Free bytes left for an ordinary writer.
  uint64_t freeBytes() const {
    struct statvfs info {};
    if (::statvfs(where_.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

TEST(DiskFull, AFullDiskFailsTheFinishAndKeepsWhatWasWritten) {
  ScratchDir scratch;
  SmallDisk disk(scratch.path() / "small");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  Xvfb xvfb;
  MovingScene scene(xvfb.display(), 1280, 720);
  const fs::path output = scratch.path() / "small" / "full.mp4";
  RecorderProcess run({"--output", output.string()}, xvfb.display(), scratch.path());
  ASSERT_TRUE(run.waitFor("started")) << run.transcript();

  // Test-side watch of the file system (no product thread involved): wait until it is full.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (disk.freeBytes() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(disk.freeBytes(), 0u) << "the disk did not fill";
  std::this_thread::sleep_for(1s);  // writes keep failing for a while
  run.process().write("stop\n");

  EXPECT_EQ(run.finishRun(), 1) << run.transcript();
  ASSERT_FALSE(run.events().empty());
  const auto& last = run.events().back();
  EXPECT_EQ(last.value("type", ""), "error") << run.transcript();
  EXPECT_EQ(last.value("code", ""), "write-failed");
  const std::string message = last.value("message", "");
  EXPECT_GE(message.size(), 8u) << "a readable message: " << last.dump();
  std::printf("write-failed message: %s\n", message.c_str());
  EXPECT_EQ(run.eventsOfType("stopped").size(), 0u);
  EXPECT_EQ(run.process().stderrText(), "");

  const FileReadBack file = readBack(output);
  EXPECT_TRUE(file.opens);
  EXPECT_GT(file.videoPackets, 30) << "the first seconds reached the disk";
  EXPECT_EQ(file.decodeStatus, 0) << file.decodeErrors;
}

}  // namespace
}  // namespace vellmore::testing::reliability
