/*
 * Turns typed text into the canonical server address: trim, add https when no scheme separator is
 * present, parse, refuse other schemes and embedded credentials, then drop everything after the
 * authority.
 */
#include "server/normalize.h"

#include <string>

#include "base/text.h"
#include "base/url.h"

namespace tavrix {

Result<std::string> normalize_server_url(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return make_error("Адрес сервера не указан.");

  // Only text with no scheme separator at all gets one; anything else is judged as typed.
  std::string candidate = trimmed.find("://") == std::string_view::npos ? "https://" + std::string(trimmed)
                                                                         : std::string(trimmed);

  auto url = Url::parse(candidate);
  if (!url) return make_error("Некорректный адрес сервера.");
  if (url->scheme() != "http" && url->scheme() != "https") {
    return make_error("Допустимы только адреса http:// и https://.");
  }
  if (!url->username().empty() || !url->password().empty()) {
    return make_error("Логин и пароль нельзя указывать в адресе сервера.");
  }

  url->clear_path();
  url->clear_query();
  url->clear_fragment();
  // Trailing "/" that href leaves are stripped below, so other code can append paths that begin
  // with "/".
  std::string address = url->href();
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace tavrix
