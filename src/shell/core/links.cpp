/*
 * Decides which links the main window may follow, builds the script that follows an accepted one,
 * keeps only http and https addresses for external opening, and decides whether a push raises a
 * notification. Every function works only from its arguments and returns a value. Origins are
 * compared through same_origin, and page-relative links are first resolved with Url::parse.
 */
#include "shell/core/links.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/url.h"

namespace tavrix {

bool is_desktop_link_accepted(std::string_view href, std::string_view server_base_url,
                              std::string_view page_url) {
  if (href.empty()) return false;
  // Tabs and line breaks are dropped before the second character is checked. For example,
  // "/\t/evil" compacts to "//evil" and is judged as a host link, while "/a" and a lone "/" are
  // accepted at once.
  if (href.front() == '/') {
    std::string compact;
    for (char c : href)
      if (c != '\t' && c != '\n' && c != '\r') compact += c;
    if (compact.size() < 2 || (compact[1] != '/' && compact[1] != '\\')) return true;
    // Resolved the way the page will resolve it: against the document's own address.
    const auto page = Url::parse(page_url);
    if (!page) return false;
    // The original href, not the compacted text, is resolved against the page address. A page
    // address or link that fails to parse refuses the link.
    const auto target = Url::parse(href, &*page);
    return target && same_origin(server_base_url, target->href());
  }
  // Text that does not begin with a slash goes to same_origin as it stands.
  return same_origin(server_base_url, href);
}

std::string desktop_link_script(std::string_view href) {
  // The JSON encoding quotes and escapes the text, so the href cannot close the literal and add
  // script. Invalid UTF-8 is replaced rather than throwing.
  const std::string literal =
      nlohmann::json(std::string(href)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.location.href = " + literal + ";";
}

std::optional<std::string> accepted_external_url(std::string_view url) {
  const std::string_view trimmed = trim_unicode_whitespace(url);
  std::string lower(trimmed);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(trimmed);
  return std::nullopt;
}

std::optional<PushNotice> desktop_push_notice(const DesktopPushPayload& payload,
                                              const std::optional<MainWindowLook>& main) {
  const std::string_view title = trim_unicode_whitespace(payload.title);
  if (title.empty()) return std::nullopt;
  // Without a main window the notice is never suppressed for being looked at.
  if (payload.force != true && main) {
    const bool looking = main->focused.value_or(false) && main->visible.value_or(true) &&
                         !main->minimized.value_or(false);
    if (looking) return std::nullopt;
  }
  PushNotice notice{std::string(title), std::nullopt};
  // A body that trims to nothing is left out rather than sent empty.
  if (payload.body) {
    const std::string_view body = trim_unicode_whitespace(*payload.body);
    if (!body.empty()) notice.body = std::string(body);
  }
  return notice;
}

}  // namespace tavrix
