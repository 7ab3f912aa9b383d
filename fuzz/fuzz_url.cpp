// Feeds arbitrary bytes to the URL parser, alone and against bases of each kind, and checks
// that a serialised URL parses back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

void check_round_trip(const tavrix::Url& url) {
  const std::string href = url.href();
  const auto again = tavrix::Url::parse(href);
  if (!again || again->href() != href) std::abort();
  if (!tavrix::same_origin(href, href)) std::abort();
  (void)url.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto bases = [] {
    std::vector<tavrix::Url> made;
    for (const char* text : {"https://user:pw@example.com:8080/a/b/c?q#f", "file:///C:/dir/file", "file://host/share/x",
                             "orvane://localhost/offline.html", "data:text/plain,hi", "foo:/a/b"})
      made.push_back(*tavrix::Url::parse(text));
    return made;
  }();
  if (auto url = tavrix::Url::parse(input)) check_round_trip(*url);
  for (const auto& base : bases)
    if (auto url = tavrix::Url::parse(input, &base)) check_round_trip(*url);
  (void)tavrix::domain_to_ascii(input);
  return 0;
}
