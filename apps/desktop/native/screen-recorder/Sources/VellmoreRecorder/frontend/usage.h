#pragma once
// The recorder's usage text, written for --help and -h.
#include <string_view>

namespace vellmore {

// The usage lines joined by LF, without a final LF (HostChannel::writeText adds one).
std::string_view usageText();

}  // namespace vellmore
