// The control loop's input handling: the line splitter fed the input in pieces of varying
// size must give the lines a plain reading of the whole input gives; trimming returns a
// blank-free piece of its input; only the five exact words are commands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "session/control_loop.h"

namespace {

using vellmore::LineSplitter;
using vellmore::fuzz::require;

// The UTF-8 encodings of tab and the Unicode space separators.
constexpr std::string_view kBlanks[] = {
    "\t", " ", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool startsWithBlank(std::string_view text) {
  for (auto blank : kBlanks)
    if (text.substr(0, blank.size()) == blank) return true;
  return false;
}
bool endsWithBlank(std::string_view text) {
  for (auto blank : kBlanks)
    if (text.size() >= blank.size() && text.substr(text.size() - blank.size()) == blank) return true;
  return false;
}

// Lines of the whole input read at once: split at LF, one CR before the LF removed, lines
// over the limit (counted with that CR) dropped; a last piece without LF kept as it is.
std::vector<std::string> referenceLines(std::string_view input) {
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    if (lf == std::string_view::npos) {
      if (!line.empty() && line.size() <= LineSplitter::kMaxLineBytes) lines.emplace_back(line);
      return lines;
    }
    if (line.size() <= LineSplitter::kMaxLineBytes) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.emplace_back(line);
    }
    input.remove_prefix(lf + 1);
  }
}

// Cuts `input` into pieces whose sizes come from the first bytes of the fuzz input.
struct Plan {
  std::vector<std::size_t> pieceSizes;
  std::string input;
};

Plan planFrom(std::string_view bytes) {
  Plan plan;
  if (bytes.empty()) return plan;
  const std::size_t sizeCount = static_cast<unsigned char>(bytes[0]) % 8;
  bytes.remove_prefix(1);
  for (std::size_t i = 0; i < sizeCount && !bytes.empty(); ++i) {
    plan.pieceSizes.push_back(1 + static_cast<unsigned char>(bytes[0]) * 97u);
    bytes.remove_prefix(1);
  }
  // The byte after the piece sizes, when above 250, puts a run of filler bytes in the middle
  // of the body, its length around the line limit (limit - 2 .. limit + 2), so that edge is
  // reached from small inputs.
  std::size_t fillerLength = 0;
  if (!bytes.empty()) {
    const auto r = static_cast<unsigned char>(bytes[0]);
    if (r > 250) fillerLength = LineSplitter::kMaxLineBytes - 253 + r;
    bytes.remove_prefix(1);
  }
  const std::size_t middle = bytes.size() / 2;
  plan.input.append(bytes.substr(0, middle));
  plan.input.append(fillerLength, bytes.empty() ? 'x' : bytes[0]);
  plan.input.append(bytes.substr(middle));
  // Stretched input in larger pieces, so one run stays at a few hundred feeds.
  if (fillerLength > 0)
    for (auto& pieceSize : plan.pieceSizes) pieceSize *= 61;
  return plan;
}

void checkTrim(std::string_view line) {
  const std::string_view trimmed = vellmore::trimBlanks(line);
  require(trimmed.data() >= line.data() && trimmed.data() + trimmed.size() <= line.data() + line.size(),
          "trimming returns a piece of its input");
  require(!startsWithBlank(trimmed) && !endsWithBlank(trimmed), "no blank is left at either end");
  require(vellmore::trimBlanks(trimmed) == trimmed, "trimming twice changes nothing");
  const auto command = vellmore::parseCommand(line);
  const bool isWord = trimmed == "go" || trimmed == "cancel" || trimmed == "stop" || trimmed == "pause" ||
                      trimmed == "resume";
  require(command.has_value() == isWord, "only the exact command words are commands");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Plan plan = planFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> lines;
  const LineSplitter::LineHandler collect = [&](std::string_view line) {
    require(line.size() <= LineSplitter::kMaxLineBytes, "no line above the limit is handed on");
    require(line.find('\n') == std::string_view::npos, "a line holds no LF");
    lines.emplace_back(line);
  };
  LineSplitter splitter;
  std::string_view rest = plan.input;
  for (std::size_t i = 0; !rest.empty(); ++i) {
    const std::size_t piece =
        plan.pieceSizes.empty() ? rest.size() : std::min(rest.size(), plan.pieceSizes[i % plan.pieceSizes.size()]);
    splitter.feed(rest.substr(0, piece), collect);
    rest.remove_prefix(piece);
  }
  splitter.finish(collect);
  require(lines == referenceLines(plan.input), "pieces give the lines of the whole input");
  for (std::size_t i = 0; i < lines.size() && i < 64; ++i)
    if (lines[i].size() < 256) checkTrim(lines[i]);
  checkTrim(plan.input.substr(0, std::min<std::size_t>(plan.input.size(), 512)));
  return 0;
}
