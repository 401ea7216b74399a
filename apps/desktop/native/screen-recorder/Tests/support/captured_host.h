#pragma once
// A HostChannel for tests: keeps every line, and turns a process ending into a
// ProcessEnded exception carrying the exit status.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/host_channel.h"

namespace vellmore::testing {

struct ProcessEnded {
  int status;
};

class CapturedHost {
 public:
  CapturedHost();
  HostChannel& channel() { return channel_; }
  // Lines written so far, without their LF.
  std::vector<std::string> lines() const;
  // Lines parsed as JSON (a line that is not JSON fails the test).
  std::vector<nlohmann::json> events() const;
  // Events whose "type" is `type`.
  std::vector<nlohmann::json> eventsOfType(const std::string& type) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  HostChannel channel_;
};

}  // namespace vellmore::testing
