/*
 * Backs a real HostChannel with two callbacks, one storing lines under a mutex and one throwing,
 * so code under test unwinds where it would have exited.
 */
#include "support/captured_host.h"

#include <gtest/gtest.h>

namespace vellmore::testing {

CapturedHost::CapturedHost()
    : channel_(
          [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            lines_.push_back(std::move(text));
          },
          [](int status) { throw ProcessEnded{status}; }) {}

std::vector<std::string> CapturedHost::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<nlohmann::json> CapturedHost::events() const {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines()) {
    // With exceptions turned off, bad input yields a discarded value, which the check below
    // reports along with the line.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    out.push_back(std::move(parsed));
  }
  return out;
}

std::vector<nlohmann::json> CapturedHost::eventsOfType(const std::string& type) const {
  std::vector<nlohmann::json> out;
  // value() supplies an empty type where the key is absent, but it needs an object.
  for (auto& e : events())
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

void CapturedHost::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace vellmore::testing
