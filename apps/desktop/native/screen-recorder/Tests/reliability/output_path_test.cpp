// What the host names as --output. Only a regular file (or a link, itself) is replaced:
// a device node, a named pipe or a socket there fails the run with "writer-failed" before
// "ready", at once, and is left exactly as it was. Any name the file system takes is a
// file name, never a URL: the recording lands under that name and no other file changes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/fault_harness.h"

namespace vellmore::testing::reliability {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class OutputPath : public RecorderTest {
 protected:
  // A run with `--output name`, started in the output folder.
  std::unique_ptr<RecorderProcess> record(const std::string& name) {
    return std::make_unique<RecorderProcess>(std::vector<std::string>{"--output", name}, xvfb.display(), tmpDir,
                                             std::map<std::string, std::string>{}, Launch{{}, folder.string()});
  }
};

TEST_F(OutputPath, ANodeThatIsNotARegularFileIsRefusedBeforeReadyAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
    const char* reason;
  };
  std::vector<int> sockets;
  const Case cases[] = {
      {"fifo", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; }, "it is a named pipe"},
      // A copy of /dev/full: opened for writing it would take the recording and fail it.
      {"device", [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0; },
       "it is a character device"},
      {"socket",
       [&sockets](const fs::path& at) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         at.string().copy(address.sun_path, sizeof address.sun_path - 1);
         sockets.push_back(fd);
         return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
       },
       "it is a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path node = folder / c.name;
    if (!c.make(node)) {
      std::printf("cannot make a %s here; case skipped\n", c.name);
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(node.c_str(), &before), 0);
    const auto started = std::chrono::steady_clock::now();
    auto run = record(c.name);
    ASSERT_EQ(run->finishRun(30s), 1) << run->transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s) << "the open must not wait";
    ASSERT_EQ(run->events().size(), 1u) << run->transcript();
    const auto& line = run->events().front();
    EXPECT_EQ(line.value("code", ""), "writer-failed");
    EXPECT_EQ(line.value("message", ""), std::string("cannot create \"") + c.name + "\": " + c.reason);
    EXPECT_EQ(run->process().stderrText(), "");
    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0) << "the node was removed";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
  }
  for (const int fd : sockets) ::close(fd);
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"fifo", "device", "socket"}));
}

TEST_F(OutputPath, ANameThatLooksLikeAUrlIsTheFileOfThatName) {
  // "take.mp4" stands beside them and must not change.
  std::ofstream(folder / "take.mp4") << "someone else's file";
  for (const std::string name : {"10:30.mp4", "file:take.mp4"}) {
    SCOPED_TRACE(name);
    auto run = record(name);
    ASSERT_TRUE(run->waitFor("started")) << run->transcript();
    std::this_thread::sleep_for(500ms);
    run->process().write("stop\n");
    ASSERT_EQ(run->finishRun(), 0) << run->transcript();
    EXPECT_EQ(run->events().back().value("path", ""), name) << run->transcript();
    const FileReadBack file = readBack(folder / name);
    EXPECT_TRUE(file.opens);
    EXPECT_GT(file.videoPackets, 0);
  }
  EXPECT_EQ(readAll(folder / "take.mp4"), "someone else's file");
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"10:30.mp4", "file:take.mp4", "take.mp4"}));
}

}  // namespace
}  // namespace vellmore::testing::reliability
