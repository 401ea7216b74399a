#include "platform/errno_text.h"

#include <cstring>

namespace vellmore {

std::string errnoText(int error) {
  char buffer[256];
  // The GNU strerror_r: returns either a static text or the one written into `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace vellmore
