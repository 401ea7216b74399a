// The crop value and the integer texts, against reference readings written apart from the
// parser: the crop's decimal grammar with strtod, and integers summed in 128 bits.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/arguments.h"
#include "fuzz_check.h"

namespace {

using vellmore::fuzz::require;
// Holds any 64-bit value of either sign with room to spare, so range checks compare exact values
// without overflow.
__extension__ typedef __int128 Int128;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool matchesDecimalGrammar(std::string_view piece) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < piece.size() && isDigit(piece[i])) ++i;
    return i - start;
  };
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "1." and ".5" pass while "." and
  // "+" have none and fail.
  std::size_t mantissaDigits = digits();
  if (i < piece.size() && piece[i] == '.') {
    ++i;
    mantissaDigits += digits();
  }
  if (mantissaDigits == 0) return false;
  if (i < piece.size() && (piece[i] == 'e' || piece[i] == 'E')) {
    ++i;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (digits() == 0) return false;
  }
  return i == piece.size();
}

enum class PieceReading { Number, NotANumber, OutOfRange };

struct Reference {
  std::vector<double> numbers;
  bool ambiguous = false;  // a piece strtod reads only with ERANGE
};

// Pieces outside the grammar are skipped, not treated as errors, so "1,,2,abc,3,4" reads as 1, 2,
// 3, 4.
Reference referenceCrop(std::string_view text) {
  Reference reference;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string piece(text.substr(0, comma));
    // The grammar goes first because strtod alone would also take leading blanks, hex, "inf" and
    // "nan".
    if (!piece.empty() && matchesDecimalGrammar(piece)) {
      // strtod does not clear errno on success, so a stale ERANGE would mark a good piece as
      // ambiguous.
      errno = 0;
      const double value = std::strtod(piece.c_str(), nullptr);
      if (errno == ERANGE) reference.ambiguous = true;
      else reference.numbers.push_back(value);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return reference;
}

struct IntegerReading {
  bool negative = false;
  Int128 magnitude = 0;
};

// Sign and magnitude of "[+-]?digits", the magnitude saturated past 2^65.
std::optional<IntegerReading> referenceInteger(std::string_view text) {
  IntegerReading reading;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    reading.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The cap is beyond both tested ranges, and ten times it plus 9 still fits in 128 bits. Long
  // digit runs thus stay too large without overflowing, and the loop still reaches a later
  // non-digit.
  constexpr Int128 kSaturated = static_cast<Int128>(1) << 66;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    reading.magnitude = reading.magnitude * 10 + (c - '0');
    if (reading.magnitude > kSaturated) reading.magnitude = kSaturated;
  }
  return reading;
}

void checkIntegers(std::string_view text) {
  const auto reading = referenceInteger(text);
  const auto signedValue = vellmore::parseSignedInteger(text);
  const auto idValue = vellmore::parseUnsignedId(text);
  if (!reading) {
    require(!signedValue && !idValue, "text outside the integer form is refused");
    return;
  }
  const Int128 value = reading->negative ? -reading->magnitude : reading->magnitude;
  // The range is uneven: "-9223372036854775808" fits, but the same digits without the sign do not.
  const bool fitsSigned = value >= std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max();
  require(signedValue.has_value() == fitsSigned, "signed integers are taken exactly when they fit 64 bits");
  if (signedValue) require(static_cast<Int128>(*signedValue) == value, "the signed value is the text's value");
  // The test is on the value, not the sign character, so "-0" counts as id 0; 4294967295 is the
  // last id that fits.
  const bool fitsId = value >= 0 && value <= std::numeric_limits<uint32_t>::max();
  require(idValue.has_value() == fitsId, "ids are taken exactly when they fit 32 bits unsigned");
  if (idValue) require(static_cast<Int128>(*idValue) == value, "the id is the text's value");
}

void checkCrop(std::string_view text) {
  const auto crop = vellmore::parseCrop(text);
  if (crop) {
    require(std::isfinite(crop->x) && std::isfinite(crop->y) && std::isfinite(crop->width) &&
                std::isfinite(crop->height),
            "a crop holds finite values");
    require(crop->width > 0 && crop->height > 0, "a crop has a positive size");
  }
  const Reference reference = referenceCrop(text);
  // One out-of-range piece, such as "1e999", leaves the expected result open, so only the finite
  // and positive-size checks above apply.
  if (reference.ambiguous) return;
  // The count is tested first, which keeps the reads of width at index 2 and height at index 3 in
  // bounds.
  const bool expected = reference.numbers.size() == 4 && reference.numbers[2] > 0 && reference.numbers[3] > 0;
  require(crop.has_value() == expected, "a crop is taken exactly when four decimal numbers remain");
  // The comparison is exact: the parser must produce the same double as strtod, not a near one.
  if (crop)
    require(crop->x == reference.numbers[0] && crop->y == reference.numbers[1] && crop->width == reference.numbers[2] &&
                crop->height == reference.numbers[3],
            "the crop holds the numbers in order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkCrop(text);
  checkIntegers(text);
  return 0;
}
