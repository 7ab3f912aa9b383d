/*
 * Builds the command access tables for the one capability and answers the questions the framework
 * asks about each page-to-native call. First it checks whether the calling page is admitted at
 * all, by its page kind or its origin. Then, for plugin commands only, it looks the key up in the
 * deny list and then the allow list, and each entry there matches on page context and on window or
 * web-view label globs. The file also holds the argument limits with their refusal texts, and the
 * checks made before a URL is handed to the system's handler: control characters, the opener's
 * scope, parsing and mailto attachments.
 */
#include "config/access.h"

#include <array>
#include <stdexcept>

#include "base/url.h"

namespace tavrix {
namespace {

// The commands each granted permission set allows, by plugin as it appears in command keys.
struct PluginGrant {
  const char* plugin;
  std::vector<const char*> commands;
};

// A function-local static, built on first use and only read after. Each plugin and command pair
// becomes one "plugin:<plugin>|<command>" key in build_access_tables, 115 in all.
const std::vector<PluginGrant>& granted_commands() {
  static const std::vector<PluginGrant> grants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
        "framework_version"}},
      {"audio-recorder",
       {"check_permission", "get_devices", "get_status", "pause_recording", "request_permission",
        "resume_recording", "start_recording", "stop_recording"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      // The default set's four plus create_webview_window, granted on its own.
      {"webview",
       {"create_webview_window", "get_all_webviews", "internal_toggle_devtools",
        "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "theme", "title"}},
  };
  return grants;
}

// The capability: every window, local pages, and these remote patterns in this order.
constexpr std::array<const char*, 4> kRemotePatterns = {"http://*", "http://*/*", "https://*",
                                                        "https://*/*"};

// Checks the context first. A local entry admits only PageKind::Local, so a Generated page fails
// here, which is why it gets no plugin command. A remote entry needs its URL pattern to match the
// page URL. After that, one matching window glob or one matching web-view glob is enough. An entry
// with both lists empty matches nothing.
bool entry_matches(const AllowEntry& entry, const CallSite& site) {
  if (entry.local) {
    if (site.page != PageKind::Local) return false;
  } else if (!entry.remote || !entry.remote->matches(site.page_url)) {
    return false;
  }
  for (const auto& w : entry.windows)
    if (glob_matches(w, site.window_label)) return true;
  for (const auto& w : entry.webviews)
    if (glob_matches(w, site.webview_label)) return true;
  return false;
}

// Used for both the deny and the allow list: one matching entry decides.
bool any_entry_matches(const std::vector<AllowEntry>& entries, const CallSite& site) {
  for (const auto& e : entries)
    if (entry_matches(e, site)) return true;
  return false;
}

}  // namespace

// Remembers only the latest star. On a mismatch it lets that star swallow one more character and
// retries from just after it. Trace for "a*c" against "abbc": 'a' matches; the star is recorded at
// t=1; 'c' fails against each 'b', pushing mark to 2 and then 3; 'c' matches at t=3. The pattern
// ends with p==3, so it is a match. An empty pattern matches only empty text.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: enough for '*' alone.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<UrlPattern> compile_url_pattern(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlPattern p;
  p.text = std::string(text);
  p.scheme = std::string(text.substr(0, sep));
  auto rest = text.substr(sep + 3);
  if (rest == "*") {
    p.any_path = false;
  } else if (rest == "*/*") {
    p.any_path = true;
  } else {
    return std::nullopt;
  }
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != scheme || !parsed->host()) return false;
  if (any_path) return true;
  auto path = parsed->path();
  return path.empty() || path == "/";
}

// Every allowed key gets its own copy of the same five entries: any window of a local page, plus
// the four http(s) patterns. The remote entries therefore admit any http or https page at this
// step; which remote pages may call at all is settled earlier, by page_admitted. A pattern
// constant that fails to compile throws here, when the context is built.
AccessTables build_access_tables() {
  std::vector<AllowEntry> entries;
  AllowEntry local;
  local.local = true;
  local.windows = {"*"};
  entries.push_back(local);
  for (const char* text : kRemotePatterns) {
    AllowEntry remote;
    remote.remote = compile_url_pattern(text);
    if (!remote.remote) throw std::runtime_error(std::string("bad URL pattern ") + text);
    remote.windows = {"*"};
    entries.push_back(std::move(remote));
  }
  AccessTables tables;
  for (const auto& grant : granted_commands())
    for (const char* command : grant.commands)
      tables.allow[std::string("plugin:") + grant.plugin + "|" + command] = entries;
  tables.global_scopes["opener"] = {{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}};
  return tables;
}

// Keys come out in std::map order, so they are sorted.
std::vector<std::string> allowed_command_keys(const AccessTables& tables) {
  std::vector<std::string> keys;
  keys.reserve(tables.allow.size());
  for (const auto& [key, _] : tables.allow) keys.push_back(key);
  return keys;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// Own pages, whether Local or Generated, never consult the server address. A remote page needs a
// non-empty function, which is called afresh here each time, and the same origin as its result. An
// empty function refuses every remote page.
bool page_admitted(const CallSite& site, const ServerAddressFn& server_address) {
  if (site.own_page()) return true;
  return server_address && same_origin(site.page_url, server_address());
}

// Admission comes first, so a refused page gets "not allowed" even for an unknown command. rfind
// at position 0 tests for the "plugin:" prefix. Commands without that prefix pass here and are
// left to the dispatcher. A matching deny entry wins over any allow entry. A plugin key missing
// from allow gets the same "not allowed" text, not the not-found one.
std::optional<std::string> check_access(const AccessTables& tables, const CallSite& site,
                                        const ServerAddressFn& server_address) {
  if (!page_admitted(site, server_address)) return not_allowed_text(site.command);
  if (site.command.rfind("plugin:", 0) != 0) return std::nullopt;
  std::string key(site.command);
  if (auto d = tables.deny.find(key); d != tables.deny.end() && any_entry_matches(d->second, site))
    return not_allowed_text(site.command);
  auto a = tables.allow.find(key);
  if (a == tables.allow.end() || !any_entry_matches(a->second, site))
    return not_allowed_text(site.command);
  return std::nullopt;
}

std::string body_too_large_text(std::string_view command) {
  return "Command " + std::string(command) + " refused: its arguments are larger than " +
         std::to_string(kMaxCallBodyBytes) + " bytes";
}

std::string body_too_deep_text(std::string_view command) {
  return "Command " + std::string(command) + " refused: its arguments nest deeper than " +
         std::to_string(kMaxCallJsonDepth) + " levels";
}

std::string no_memory_for_arguments_text(std::string_view command) {
  return "Command " + std::string(command) + " refused: the client has no memory left for its arguments";
}

std::string upload_stalled_text(std::string_view command) {
  return "Command " + std::string(command) + " refused: the page stopped sending its arguments";
}

std::string tree_too_large_text(std::string_view command) {
  return "Command " + std::string(command) +
         " refused: apart from one long text, its arguments are larger than " +
         std::to_string(kMaxCallTreeBytes) + " bytes";
}

std::string too_many_calls_text(std::string_view command) {
  return "Command " + std::string(command) + " refused: the page already waits for " +
         std::to_string(kMaxCallsInFlight) + " answers";
}

std::string too_many_listeners_text(std::string_view command) {
  return "Command " + std::string(command) + " refused: the page already has " +
         std::to_string(kMaxListeners) + " event listeners";
}

// A backslash inside a string skips the next character, so an escaped quote does not end the
// string. Closers never take the depth below zero. The scan stops at the first excess: with
// max_depth 1, "[[1]]" reaches depth 2 at the second '[' and returns true.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// The size is checked first, so an oversized body is never scanned. A byte payload, with no JSON,
// is judged on size alone.
std::optional<std::string> call_body_refusal(std::string_view command, std::size_t body_size,
                                             std::optional<std::string_view> json) {
  if (body_size > kMaxCallBodyBytes) return body_too_large_text(command);
  if (json && json_nesting_exceeds(*json, kMaxCallJsonDepth)) return body_too_deep_text(command);
  return std::nullopt;
}

namespace {

bool scope_matches(const std::vector<ScopeEntry>& scope, std::string_view url) {
  for (const auto& entry : scope)
    if (glob_matches(entry.url, url)) return true;
  return false;
}

// A C1 control character (U+0080 to U+009F) is the UTF-8 pair C2 80 to C2 9F; C2 is always a
// lead byte, so the pair cannot be part of another character.
bool c1_control_at(std::string_view text, std::size_t i) {
  // The bounds test keeps a trailing lone C2 byte from reading past the end.
  if (static_cast<unsigned char>(text[i]) != 0xc2 || i + 1 >= text.size()) return false;
  const auto next = static_cast<unsigned char>(text[i + 1]);
  return next >= 0x80 && next <= 0x9f;
}

// Every control character (C0, DEL and C1): the handlers between here and the program that opens
// the URL each drop or split on a different set of them.
bool holds_control_character(std::string_view text) {
  // Space (0x20) is not counted; bytes below it, DEL and any C1 pair are.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c1_control_at(text, i)) return true;
  }
  return false;
}

}  // namespace

bool opener_scope_allows(const AccessTables& tables, std::string_view url) {
  auto it = tables.global_scopes.find("opener");
  if (it == tables.global_scopes.end()) return false;
  const auto parsed = Url::parse(url);
  return parsed && scope_matches(it->second, url) && scope_matches(it->second, parsed->href());
}

namespace {

// Returns -1 for anything that is not a hex digit, which percent_decoded takes as a malformed
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes a single pass. A '%' without two hex digits after it is copied as it stands. Each decoded
// escape turns three bytes into one.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// What a mail program may skip around a parameter's name: NUL and the other C0 control
// characters, DEL, spaces, and `+` (a space in a query); C1 controls are skipped as well.
bool is_name_padding(unsigned char c) { return c <= 0x20 || c == 0x7f || c == '+'; }

// A query parameter's name as the mail program reads it: its padding dropped wherever it stands
// (mail programs differ in what they skip), lower-cased.
std::string lower_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_name_padding(c)) continue;
    if (c1_control_at(text, i)) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// Whether a query parameter's raw name names an attachment once a handler on the way has
// percent-decoded it, as often as anything decodes: a decoded `=` ends the name, and a decoded `&`
// or `;` starts another parameter, as the raw ones would (`attach%3D/etc/passwd` is an attachment).
bool names_attachment(std::string_view raw_name) {
  // Decodes until nothing changes. For example, "%2561ttach" becomes "%61ttach" and then "attach".
  // The loop ends because each change shortens the text. The decoded name is then split and judged
  // as a query of its own.
  std::string text(raw_name);
  for (std::string next = percent_decoded(text); next != text; next = percent_decoded(text))
    text = std::move(next);
  std::string_view rest = text;
  while (true) {
    const auto separator = rest.find_first_of("&;");
    const std::string_view param = rest.substr(0, separator);
    const std::string name = lower_name(param.substr(0, param.find('=')));
    if (name == "attach" || name == "attachment") return true;
    if (separator == std::string_view::npos) return false;
    rest.remove_prefix(separator + 1);
  }
}

}  // namespace

// The scheme is compared case-insensitively by setting bit 0x20, which turns "MAILTO:" into
// "mailto:". Only the text after the first '?' is examined. Each parameter's raw name, up to its
// first '=', goes to names_attachment.
bool mailto_attaches_files(std::string_view url) {
  constexpr std::string_view scheme = "mailto:";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if ((url[i] | 0x20) != scheme[i]) return false;
  auto q = url.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view rest = url.substr(q + 1);
  // Mail programs split the query at `;` as well as at `&`.
  while (true) {
    auto separator = rest.find_first_of("&;");
    std::string_view param = rest.substr(0, separator);
    if (names_attachment(param.substr(0, param.find('=')))) return true;
    if (separator == std::string_view::npos) return false;
    rest.remove_prefix(separator + 1);
  }
}

std::string opener_not_allowed_text(std::string_view url) {
  return "Not allowed to open url " + std::string(url);
}

// Order: control characters, then parsing, then attachments. The raw text and the href are both
// checked, because the parser may re-encode the query.
std::optional<std::string> outgoing_url_refusal(std::string_view url) {
  if (holds_control_character(url)) return kControlCharactersRefusedText;
  const auto parsed = Url::parse(url);
  if (!parsed) return opener_not_allowed_text(url);
  if (mailto_attaches_files(url) || mailto_attaches_files(parsed->href()))
    return kMailtoAttachRefusedText;
  return std::nullopt;
}

// The control-character check comes before the scope check, so such a URL gets that refusal rather
// than the scope text, even when it is also outside the scope.
std::optional<std::string> opener_url_refusal(const AccessTables& tables, std::string_view url) {
  if (holds_control_character(url)) return kControlCharactersRefusedText;
  if (!opener_scope_allows(tables, url)) return opener_not_allowed_text(url);
  return outgoing_url_refusal(url);
}

}  // namespace tavrix
