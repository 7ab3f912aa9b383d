// Parses arbitrary bytes as JSON the way command arguments are parsed, runs every payload reader
// on the value, and writes what was read back through the result writers: each answer must be
// JSON that parses and carries the texts again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/payloads.h"
#include "base/text.h"

namespace {

void expect_round_trip(const std::string& text, const std::string& message) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) std::abort();
  if (parsed.at("message").get<std::string>() != tavrix::utf8_lossy(message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  // The writers must cope with any bytes at all, broken UTF-8 included.
  expect_round_trip(tavrix::write_json(tavrix::DesktopActionResult{false, raw}), raw);

  const auto value = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  if (auto push = tavrix::read_desktop_push_payload(value)) {
    expect_round_trip(tavrix::write_json(tavrix::DesktopActionResult{true, push->title}), push->title);
  } else if (push.error().empty()) {
    std::abort();
  }
  if (auto config = tavrix::read_desktop_voice_recording_config(value)) {
    (void)tavrix::write_json(tavrix::DesktopVoiceStatus{"recording", config->maxDuration.value_or(0), config->outputPath});
  } else if (config.error().empty()) {
    std::abort();
  }
  if (auto join = tavrix::read_desktop_livekit_join_payload(value)) {
    expect_round_trip(tavrix::write_json(tavrix::DesktopActionResult{true, join->token}), join->token);
  } else {
    expect_round_trip(tavrix::write_json(tavrix::DesktopActionResult{false, join.error()}), join.error());
  }
  (void)tavrix::read_desktop_server_config(value);
  return 0;
}
