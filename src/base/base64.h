#pragma once
// Standard Base64 (A-Z a-z 0-9 + /) with "=" padding.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrix {

std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// Strict decoding: the padding must be exactly what the encoder writes, the unused low bits of the
// last symbol must be zero, and anything outside the alphabet (white space, line breaks, "-", "_")
// is refused. The refusal is one of
//   "Invalid symbol {byte}, offset {position}."
//   "Invalid input length: {length}"
//   "Invalid last symbol {byte}, offset {position}."
//   "Invalid padding"
// with byte values and zero-based positions in decimal. When several faults are present, the one
// reported is the first met by a left-to-right scan of the complete groups of four, then the final
// group; a single stray byte after the last complete group is checked before anything else.
Result<std::string> base64_decode(std::string_view text);

// The same judgement without the bytes: the refusal base64_decode gives, or the number of bytes
// the text decodes to. Allocates nothing.
Result<std::size_t> base64_check(std::string_view text);

// Decodes a text that base64_check accepted, handing the bytes to `sink` in order, in pieces of
// at most `piece_bytes` (rounded down to whole groups, at least one). Holds no more than one piece:
// a large text is never copied whole. Returns false as soon as the sink returns false.
bool base64_decode_checked(std::string_view text, std::size_t piece_bytes,
                           const std::function<bool(std::string_view)>& sink);

}  // namespace tavrix
