// Strict Base64 decoding accepts only what the encoder writes, so whatever decodes must encode
// back to the very same text; and every encoding must decode.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto decoded = tavrix::base64_decode(input)) {
    if (tavrix::base64_encode(*decoded) != input) std::abort();
  } else if (decoded.error().empty()) {
    std::abort();
  }
  const auto encoded = tavrix::base64_encode(input);
  const auto back = tavrix::base64_decode(encoded);
  if (!back || *back != input) std::abort();
  return 0;
}
