#pragma once
// The rules behind the link and notification commands, apart from the windows they act on.
// Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "base/payloads.h"

namespace tavrix {

inline constexpr const char* kOnlyHttpLinks = "Only HTTP and HTTPS links are supported";

// A link the main window may follow: a path on the origin of the page it shows ("/…"), or a URL
// of the server's origin. A text beginning with "//" or "/\" is not a path: browsers read it as
// a link to a host of its own (tabs and line breaks, which URL parsing drops, do not hide that),
// so it is taken only when, resolved against `page_url` (the address of the document the window
// shows), it lands on the server's origin. `href` must already be trimmed.
bool is_desktop_link_accepted(std::string_view href, std::string_view server_base_url,
                              std::string_view page_url);

// "window.location.href = <href as a JSON string literal>;"
std::string desktop_link_script(std::string_view href);

// The trimmed text when it begins with http:// or https:// (ASCII letters in any case); else none.
std::optional<std::string> accepted_external_url(std::string_view url);

// What the main window looks like to the push decision: absent when there is no window `main`;
// each query that failed is none.
struct MainWindowLook {
  std::optional<bool> focused;
  std::optional<bool> visible;
  std::optional<bool> minimized;
};

// The title and body of the notification to raise for `payload`, or none: a blank title, or a
// push that is not forced while the user is looking at the main window (focused, visible and
// not minimised; a failed query counts as not focused, visible, not minimised).
struct PushNotice {
  std::string title;
  std::optional<std::string> body;
};
std::optional<PushNotice> desktop_push_notice(const DesktopPushPayload& payload,
                                              const std::optional<MainWindowLook>& main);

}  // namespace tavrix
