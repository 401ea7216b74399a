#pragma once
// An error as a platform service reports it: a domain, a code and a readable description
// that the recorder passes to the host unchanged.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vellmore {

struct PlatformError {
  std::string domain;
  int64_t code = 0;
  std::string message;
};

// Thrown where an operation fails with a platform error (construction, stream start).
class PlatformException : public std::runtime_error {
 public:
  explicit PlatformException(PlatformError error)
      : std::runtime_error(error.message), error_(std::move(error)) {}
  const PlatformError& error() const { return error_; }

 private:
  PlatformError error_;
};

}  // namespace vellmore
