#pragma once
// A vellmore-test-window child on a test's Xvfb, and a display number nobody serves.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/xvfb.h"

namespace vellmore::testing {

class TestWindowClient {
 public:
  // Starts the client with `arguments` and waits for its `window <id>` line.
  TestWindowClient(const Xvfb& xvfb, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{VELLMORE_TEST_CLIENT_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Subprocess::Options options;
    options.env["DISPLAY"] = xvfb.display();
    process_ = std::make_unique<Subprocess>(argv, options);
    const auto line = process_->readLine();
    if (!line || line->rfind("window ", 0) != 0) throw std::runtime_error("test window did not start");
    id_ = static_cast<uint32_t>(std::stoul(line->substr(7)));
  }
  uint32_t id() const { return id_; }
  pid_t pid() const { return process_->pid(); }
  // Sends one command and waits for its `ok`.
  void command(const std::string& text) {
    ASSERT_TRUE(process_->write(text + "\n"));
    ASSERT_EQ(process_->readLine(), "ok") << text;
  }
  // Destroys the window (answered once it is gone) and waits for the exit.
  void quit() {
    command("quit");
    ASSERT_EQ(process_->wait(), 0);
  }

 private:
  std::unique_ptr<Subprocess> process_;
  uint32_t id_ = 0;
};

// ":N" with neither a socket nor a lock file on this machine right now.
inline std::string unservedDisplay() {
  for (int n = 4000 + static_cast<int>(getpid() % 2000);; ++n) {
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return ":" + std::to_string(n);
  }
}

}  // namespace vellmore::testing
