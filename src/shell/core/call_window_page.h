#pragma once
// The call window's page: a self-contained HTML document that the client generates and shows in a
// `data:` URL, and the table of what its buttons make the main window do. Pure functions of their
// arguments; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

enum class CallWindowMode { Choose, Incoming, Active };

// "&", "<", ">", '"' and "'" as character references, the ampersand first so nothing is escaped
// twice; every other character stays.
std::string escape_html(std::string_view text);

// The first character (code point) of each of the first two words, words being separated by runs
// of Unicode white space.
std::string collect_word_initials(std::string_view text);

// Upper-casing with the full Unicode case mapping, where one character may become several
// ("ß" becomes "SS").
std::string to_upper_full(std::string_view text);

// An explicit `mode` wins; without one the page path decides ("choose=1", then "incoming=").
// The trimmed mode selects choose or incoming only when it is exactly that word.
CallWindowMode call_window_mode(const std::optional<std::string>& path,
                                const std::optional<std::string>& mode);

// Bytes other than ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode_bytes(std::string_view bytes);

// The complete page for a mode, title and subtitle as the page gives them (absent or blank
// values fall back to "Orvane Call" and "Звонок").
std::string call_window_page(CallWindowMode mode, const std::optional<std::string>& title,
                             const std::optional<std::string>& subtitle);

// "data:text/html;charset=utf-8," and the percent-encoded page.
std::string call_window_url(const std::optional<std::string>& path, const std::optional<std::string>& mode,
                            const std::optional<std::string>& title,
                            const std::optional<std::string>& subtitle);

// What a button press asks of the main window: the script to evaluate there (none for cancel and
// unknown actions) and whether the call window closes afterwards. `action` is trimmed here.
struct CallWindowActionPlan {
  std::optional<std::string> main_script;
  bool close_call_window = false;
};
CallWindowActionPlan call_window_action_plan(std::string_view action);

inline constexpr const char* kCallWindowLabel = "call";
inline constexpr const char* kCallWindowTitle = "Orvane Call";

}  // namespace tavrix
