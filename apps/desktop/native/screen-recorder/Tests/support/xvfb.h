#pragma once
// A private X server for one test: Xvfb on a free display number (-displayfd), ended by
// its own pid when the object goes.
#include <sys/types.h>

#include <string>

namespace vellmore::testing {

class Xvfb {
 public:
  // `screen` as Xvfb takes it, e.g. "1920x1080x24".
  explicit Xvfb(const std::string& screen = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Ends the server now (tests of a lost display).
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vellmore::testing
