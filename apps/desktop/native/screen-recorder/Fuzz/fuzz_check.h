#pragma once
// The one way a fuzz target reports a broken property: a message on stderr, then abort(),
// which libFuzzer records as a crash with the input that caused it.
#include <cstdio>
#include <cstdlib>

namespace vellmore::fuzz {

inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace vellmore::fuzz

#include <string_view>

namespace vellmore::fuzz {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), written apart
// from the JSON library so the two can be compared.
inline bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto continuation = [&](std::size_t k) { return k < text.size() && (at(k) & 0xC0) == 0x80; };
  while (i < text.size()) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      const unsigned char b1 = at(i + 1);
      if (b == 0xE0 && b1 < 0xA0) return false;  // overlong
      if (b == 0xED && b1 > 0x9F) return false;  // surrogate
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      const unsigned char b1 = at(i + 1);
      if (b == 0xF0 && b1 < 0x90) return false;  // overlong
      if (b == 0xF4 && b1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace vellmore::fuzz
