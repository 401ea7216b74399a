#pragma once
// The system's description of an errno value ("No such file or directory"), safe on any
// thread (strerror's buffer is shared between threads).
#include <string>

namespace vellmore {

std::string errnoText(int error);

}  // namespace vellmore
