#pragma once
// The recorder program run in a Wayland test session: event lines read as JSON, commands
// written, the exit status and the file checked with ffprobe.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace vellmore::testing {

class RecorderRun {
 public:
  // Runs with this process's environment (the session's, applied beforehand).
  explicit RecorderRun(std::vector<std::string> args) : process_(withProgram(std::move(args)), options()) {}

  nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto line = process_.readLine(timeout);
    if (!line) {
      ADD_FAILURE() << "no further line";
      return nlohmann::json::object();
    }
    auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << *line;
      return nlohmann::json::object();
    }
    return parsed;
  }
  // The next line when one comes within `timeout` (a line that is no JSON object fails).
  std::optional<nlohmann::json> tryNext(std::chrono::milliseconds timeout) {
    const auto line = process_.readLine(timeout);
    if (!line) return std::nullopt;
    auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) ADD_FAILURE() << "not a JSON object: " << *line;
    return parsed;
  }
  nlohmann::json expect(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    nlohmann::json event = next(timeout);
    EXPECT_EQ(event.value("type", ""), type) << event.dump();
    return event;
  }
  // No further line; the exit status. Stderr stays empty.
  int expectEnd() {
    const auto rest = process_.readAllLines(std::chrono::seconds(30));
    EXPECT_TRUE(rest.empty()) << "unexpected line after the last: " << (rest.empty() ? "" : rest.front());
    const auto status = process_.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << "the recorder did not exit";
    EXPECT_EQ(process_.stderrText(), "");
    return status.value_or(-1);
  }
  void send(const std::string& text) { EXPECT_TRUE(process_.write(text)); }

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), VELLMORE_RECORDER_PATH);
    return args;
  }
  // The recorder ends with _exit while its threads run, by design: no thread-leak reports.
  static Subprocess::Options options() {
    Subprocess::Options o;
    const char* tsan = std::getenv("TSAN_OPTIONS");
    o.env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + " report_thread_leaks=0";
    return o;
  }
  Subprocess process_;
};

struct Probe {
  std::string videoCodec, profile;
  int64_t width = 0, height = 0, videoFrames = 0;
  double durationSec = 0;
  bool hasAudio = false;
};

// The file as a player sees it: ffprobe decodes every video frame.
inline std::optional<Probe> probe(const std::filesystem::path& file) {
  const auto result = runCommand({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                  "stream=codec_type,codec_name,profile,width,height,nb_read_frames:format=duration",
                                  "-of", "json", file.string()});
  if (result.status != 0) return std::nullopt;
  const auto parsed = nlohmann::json::parse(result.out, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("streams")) return std::nullopt;
  Probe p;
  for (const auto& stream : parsed["streams"]) {
    if (stream.value("codec_type", "") == "audio") p.hasAudio = true;
    if (stream.value("codec_type", "") != "video") continue;
    p.videoCodec = stream.value("codec_name", "");
    p.profile = stream.value("profile", "");
    p.width = stream.value("width", int64_t{0});
    p.height = stream.value("height", int64_t{0});
    p.videoFrames = std::stoll(stream.value("nb_read_frames", std::string("0")));
  }
  p.durationSec = std::stod(parsed["format"].value("duration", std::string("0")));
  return p;
}

}  // namespace vellmore::testing
