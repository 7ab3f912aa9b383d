#pragma once
// The embedded page set: HTML pages carried inside the program, Brotli-compressed at build time
// (see src/config/CMakeLists.txt), decoded anew at every lookup.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

struct EmbeddedPage {
  const char* key;              // "/offline.html"
  const std::uint8_t* data;     // Brotli stream
  std::size_t size;
};

struct PageSet {
  const EmbeddedPage* pages = nullptr;  // sorted by key
  std::size_t count = 0;
  // Finds the page by its exact key and answers its decoded bytes; nullopt when absent.
  std::optional<std::string> lookup(std::string_view key) const;
  // The local origin's lookup: the path, then path + ".html", then path + "/index.html",
  // then "/index.html".
  std::optional<std::string> serve(std::string_view path) const;
};

// The page set made at build time.
PageSet embedded_page_set();

// Decodes a whole Brotli stream; nullopt when it is not one.
std::optional<std::string> brotli_decode(const std::uint8_t* data, std::size_t size);

}  // namespace tavrix
