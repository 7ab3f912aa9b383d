/*
 * Maps request paths to pages in a key-sorted embedded array and Brotli-decodes the match on each
 * request. serve builds candidate keys and calls lookup for each in turn.
 */
#include "config/page_set.h"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>

namespace tavrix {

std::optional<std::string> brotli_decode(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Decoding goes through a 16 KiB buffer and loops while the decoder asks for more output room.
  std::uint8_t buffer[16384];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream or trailing input bytes both yield nullopt.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> PageSet::lookup(std::string_view key) const {
  const EmbeddedPage* end = pages + count;
  // The binary search depends on pages being sorted by key.
  const EmbeddedPage* it = std::lower_bound(
      pages, end, key, [](const EmbeddedPage& p, std::string_view k) { return p.key < k; });
  if (it == end || it->key != key) return std::nullopt;
  return brotli_decode(it->data, it->size);
}

std::optional<std::string> PageSet::serve(std::string_view path) const {
  std::string p(path);
  // An empty path becomes "/".
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (auto page = lookup(p)) return page;
  if (auto page = lookup(p + ".html")) return page;
  std::string dir = p;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // Trailing slashes are stripped: "/docs/" tries "/docs/index.html", and "/" tries "/index.html".
  if (auto page = lookup(dir + "/index.html")) return page;
  // Unknown paths fall back to the root index; nullopt only when it is absent.
  return lookup("/index.html");
}

}  // namespace tavrix
