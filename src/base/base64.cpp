/*
 * Encodes bytes as standard Base64 with '=' padding, and decodes it in two passes. base64_check
 * validates the whole text and computes the decoded size. base64_decode_checked then turns groups
 * of four symbols into bytes and hands them to a sink in pieces; it does no checking of its own,
 * so it must only see text that base64_check accepted. base64_decode chains the two and gathers
 * the pieces into one string.
 */
#include "base/base64.h"

#include <algorithm>
#include <array>

namespace tavrix {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Maps every byte to its 6-bit value, or to kInvalid outside the alphabet; '=' also maps to
// kInvalid, so padding is always tested separately.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = make_table();

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

Error invalid_symbol(std::size_t offset, std::uint8_t byte) {
  return make_error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

template <class Bytes>
std::string encode(const Bytes& in) {
  std::string out;
  // Four symbols for each started group of three bytes: 5 bytes give (5+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  // One leftover byte fills one symbol and two bits of a second, e.g. "M" (77) gives "TQ==".
  if (rest == 1) {
    const std::uint32_t n = b(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kPad;
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes); }
std::string base64_encode(const std::vector<std::uint8_t>& bytes) { return encode(bytes); }

Result<std::size_t> base64_check(std::string_view in) {
  const std::size_t rem = in.size() % 4;
  // A lone trailing byte that cannot be Base64 at all (a final newline, say) is named first.
  if (rem == 1) {
    const std::uint8_t last = byte_at(in, in.size() - 1);
    if (last != kPad && kTable[last] == kInvalid) return invalid_symbol(in.size() - 1, last);
  }
  // Every complete group but the last is plain data; the last one (complete or not) may be padded.
  std::size_t body = in.size() - rem;
  // With a length that is a multiple of four, the last full group is held back for the tail pass,
  // since only it may carry padding; for "TQ==" body becomes 0.
  if (rem == 0 && body >= 4) body -= 4;

  for (std::size_t i = 0; i < body; ++i) {
    const std::uint8_t b = byte_at(in, i);
    if (kTable[b] == kInvalid) return invalid_symbol(i, b);
  }

  std::size_t morsels = 0, padding = 0, first_padding = 0;
  std::uint8_t last_symbol = 0;
  std::array<std::uint8_t, 4> values{};
  // Walks the tail group, keeping symbol values in order; after the first '=', any further symbol
  // is rejected.
  for (std::size_t k = 0; body + k < in.size(); ++k) {
    const std::uint8_t b = byte_at(in, body + k);
    if (b == kPad) {
      // Padding may only follow two or three symbols of the group.
      if (k < 2) return invalid_symbol(body + k, b);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_symbol(body + first_padding, kPad);
    last_symbol = b;
    const std::uint8_t v = kTable[b];
    if (v == kInvalid) return invalid_symbol(body + k, b);
    values[morsels++] = v;
  }
  // A lone symbol holds only 6 bits, not a whole byte.
  if (!in.empty() && morsels < 2) return make_error("Invalid input length: " + std::to_string(body + morsels));
  // Padding must complete the group to four, so both "TQ=" and unpadded "TQ" fail.
  if ((padding + morsels) % 4 != 0) return make_error("Invalid padding");

  // Two symbols give 12 bits, one byte; three give 18 bits, two bytes.
  const std::size_t tail_bytes = morsels * 6 / 8;
  const std::uint32_t n = (std::uint32_t{values[0]} << 26) | (std::uint32_t{values[1]} << 20) |
                          (std::uint32_t{values[2]} << 14) | (std::uint32_t{values[3]} << 8);
  // Bits past the last whole byte must be zero. Values are packed from bit 31 down, so for one
  // byte the mask is 0x00FFFFFF and "TR==" is refused, as R's low bits fall inside it.
  const std::uint32_t unused = tail_bytes == 0 ? ~0u : (~0u >> (tail_bytes * 8));
  if (morsels > 0 && (n & unused) != 0)
    return make_error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                      std::to_string(body + morsels - 1) + ".");
  return body / 4 * 3 + tail_bytes;
}

bool base64_decode_checked(std::string_view in, std::size_t piece_bytes,
                           const std::function<bool(std::string_view)>& sink) {
  // A checked text is whole groups of four, padded only in the last one.
  const std::size_t groups_per_piece = piece_bytes / 3 > 0 ? piece_bytes / 3 : 1;
  std::string piece;
  piece.reserve(groups_per_piece * 3);
  for (std::size_t i = 0; i < in.size();) {
    piece.clear();
    const std::size_t end = std::min(in.size(), i + groups_per_piece * 4);
    for (; i < end; i += 4) {
      std::uint32_t n = 0;
      std::size_t symbols = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint8_t b = byte_at(in, i + k);
        // Padding shifts in zero bits, keeping the real bytes at the top of the 24-bit value.
        if (b == kPad) {
          n <<= 6;
          continue;
        }
        n = (n << 6) | kTable[b];
        ++symbols;
      }
      const std::size_t bytes = symbols * 6 / 8;
      if (bytes > 0) piece += static_cast<char>(n >> 16);
      if (bytes > 1) piece += static_cast<char>((n >> 8) & 0xFF);
      if (bytes > 2) piece += static_cast<char>(n & 0xFF);
    }
    // A false from the sink stops decoding, and false is returned.
    if (!sink(piece)) return false;
  }
  return true;
}

Result<std::string> base64_decode(std::string_view in) {
  auto size = base64_check(in);
  if (!size) return make_error(size.error());
  std::string out;
  out.reserve(*size);
  // This piece size covers every group, so the sink runs once for non-empty input and never for
  // empty input.
  base64_decode_checked(in, in.size() / 4 * 3 + 3, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

}  // namespace tavrix
