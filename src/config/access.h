#pragma once
// Command access control: which page may invoke which command.
//
// Two layers, checked at every page-to-native call by the framework (src/framework/app.cpp):
//  1. admission: the program's own pages (the local origin, and a page the program generated
//     itself for a window) are admitted; a remote page only when its origin equals the server
//     address in effect, read anew for this very call;
//  2. plugin commands (`plugin:<plugin>|<command>`) additionally need an allow-list entry whose
//     context (local page, or remote URL pattern) and window pattern match the caller.
// The program's own commands have no allow-list entry: admission alone governs them.
// Standard C++; the tables are built once with the application context and only read after.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

// A URL pattern of the shapes the capability uses: "<scheme>://*" (any host, the root path)
// and "<scheme>://*/*" (any host, any path). Query and fragment are not constrained.
struct UrlPattern {
  std::string text;
  std::string scheme;
  bool any_path = false;
  bool matches(std::string_view url) const;
};
// Compiles one pattern; nullopt when it is not of the shapes above.
std::optional<UrlPattern> compile_url_pattern(std::string_view text);

// A glob over window labels: "*" matches any run of characters, everything else itself.
bool glob_matches(std::string_view pattern, std::string_view text);

struct AllowEntry {
  bool local = false;                 // true: pages of the local origin
  std::optional<UrlPattern> remote;   // set when !local
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
};

struct ScopeEntry {
  std::string url;  // glob over the whole URL text
};

struct AccessTables {
  std::map<std::string, std::vector<AllowEntry>> allow;  // key: "plugin:<plugin>|<command>"
  std::map<std::string, std::vector<AllowEntry>> deny;   // empty in this program
  std::map<std::string, std::vector<ScopeEntry>> global_scopes;  // by plugin: "opener"
};

// The resolved tables of the capability `desktop-pages`.
AccessTables build_access_tables();

// The allowed command keys, in key order (115).
std::vector<std::string> allowed_command_keys(const AccessTables&);

struct CallSite {
  std::string_view command;   // as sent by the page
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_url;  // the calling page's address at the moment of the call
  bool own_page = false;      // local origin, or the page the program generated for this window
};

// Gives the server address in effect; called once per call from a remote page, never cached.
using ServerAddressFn = std::function<std::string()>;

// nullopt: admitted (the call goes on to its plugin or the dispatcher);
// otherwise the refusal text "Command <name> not allowed by ACL".
std::optional<std::string> check_access(const AccessTables& tables, const CallSite& site,
                                        const ServerAddressFn& server_address);

// Whether the opener may open this URL (its global scope).
bool opener_scope_allows(const AccessTables& tables, std::string_view url);

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

}  // namespace tavrix
