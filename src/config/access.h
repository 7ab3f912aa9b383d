#pragma once
// Command access control: which page may invoke which command.
//
// Two layers, checked at every page-to-native call by the framework (src/framework/app.cpp):
//  1. admission: the program's own pages (the local origin, and a page the program generated
//     itself for a window) are admitted; a remote page only when its origin equals the server
//     address in effect, read anew for this very call;
//  2. plugin commands (`plugin:<plugin>|<command>`) additionally need an allow-list entry whose
//     context (local origin, or remote URL pattern) and window pattern match the caller. A page
//     the program generated is an own page but not of the local origin: no plugin command.
// The program's own commands have no allow-list entry: admission alone governs them.
// After admission, the limits on a call's arguments (size, then JSON nesting) are checked on the
// raw text, before anything parses it.
// Standard C++; the tables are built once with the application context and only read after.
#include <cstddef>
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

enum class PageKind {
  Remote,     // any http(s) or other page: admitted only from the server's origin
  Local,      // served from the framework's local origin
  Generated,  // the page the program generated for this window (the call window's data: page)
};

struct CallSite {
  std::string_view command;   // as sent by the page
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_url;  // the committed address of the document that made the call
  PageKind page = PageKind::Remote;
  bool own_page() const { return page != PageKind::Remote; }
};

// Gives the server address in effect; called once per call from a remote page, never cached.
using ServerAddressFn = std::function<std::string()>;

// Whether the calling document may invoke commands at all: own pages always, remote pages only
// from the origin of the server address in effect (read anew for each question). The command
// of the site plays no part.
bool page_admitted(const CallSite& site, const ServerAddressFn& server_address);

// nullopt: admitted (the call goes on to its plugin or the dispatcher);
// otherwise the refusal text "Command <name> not allowed by ACL".
std::optional<std::string> check_access(const AccessTables& tables, const CallSite& site,
                                        const ServerAddressFn& server_address);

// Whether the opener may open this URL (its global scope). The URL is judged both as it stands
// and as it parses (the text the handler will read): both must match an entry, and a text that
// does not parse as a URL matches none.
bool opener_scope_allows(const AccessTables& tables, std::string_view url);

// Whether a mailto: URL asks the mail program to attach files (an `attach` or `attachment` query
// parameter, in any case, its name percent-encoded or not): the page would choose a local file
// that leaves with the mail.
bool mailto_attaches_files(std::string_view url);
inline constexpr const char* kMailtoAttachRefusedText =
    "Not allowed to open a mailto link that attaches files";

// Why a URL must not reach the system's handler at all, whatever the scope; none when it may.
// The handler reads the URL as the URL standard does, which drops tabs and line breaks anywhere
// in the text (and xdg-open reads the lines of its argument one by one): a URL that holds a
// control character is refused outright, so the text handed over is the URL that was judged.
// Then the text must parse as a URL, and a mailto: link must not attach files, judged on the
// text and on its parsed form.
std::optional<std::string> outgoing_url_refusal(std::string_view url);
// Why the opener's `open_url` must not open this URL: a control character, then the scope, then
// the rest of outgoing_url_refusal.
std::optional<std::string> opener_url_refusal(const AccessTables& tables, std::string_view url);
inline constexpr const char* kControlCharactersRefusedText =
    "Not allowed to open a URL that holds control characters";
// "Not allowed to open url <url>": a URL outside the opener's scope, or no URL at all.
std::string opener_not_allowed_text(std::string_view url);

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// What an admitted call may carry: the raw arguments text (JSON, or the Base64 of a byte
// payload) of at most kMaxCallBodyBytes bytes of UTF-8, and JSON nested at most kMaxCallJsonDepth
// arrays and objects deep. The size is above the largest real payload: the Base64 of a
// downloaded file for save_downloaded_file_to_downloads, which is 4/3 of the file, so that a file
// of a little over 1 GiB (1.125 GiB less its name) can still be saved. A text above
// kCallPieceUnits characters crosses from the page in pieces (call_arguments.h).
inline constexpr std::size_t kMaxCallBodyBytes = 1536u * 1024 * 1024;
// A piece's cost on the event loop grows with its size (the web channel copies and parses each
// message a few times over, at about 11 MB/s end to end), not with the number of pieces: a
// piece of 256 Ki characters holds the loop for some 10 ms.
inline constexpr std::size_t kCallPieceUnits = 1u << 18;
inline constexpr std::size_t kMaxCallJsonDepth = 128;
// Only one long text of a call (the longest string member of its top-level object: a file's
// Base64) is moved into the parsed value as it is; everything else of the arguments is parsed
// into a tree of about 25 times its size, on the event loop, so it is bounded far lower.
inline constexpr std::size_t kMaxCallTreeBytes = 64u * 1024 * 1024;

// True when the arrays and objects of a JSON text nest deeper than max_depth. Only brackets
// outside strings count; the text need not be valid JSON (the parser judges that later).
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth);

// nullopt when the arguments are within the limits; otherwise the refusal text.
// body_size: the length in bytes of the raw text; json: the text when it is JSON (nullopt for a
// byte payload, whose Base64 only has a size).
std::optional<std::string> call_body_refusal(std::string_view command, std::size_t body_size,
                                             std::optional<std::string_view> json);
std::string body_too_large_text(std::string_view command);
std::string body_too_deep_text(std::string_view command);
std::string tree_too_large_text(std::string_view command);
// A call's arguments that the client has no room for: the allocation failed, the client lives on.
std::string no_memory_for_arguments_text(std::string_view command);
// An upload of which no piece came for this long is dropped and its call refused, so that a page
// which stops sending holds neither what it sent nor its later calls.
inline constexpr int kUploadStallSeconds = 30;
std::string upload_stalled_text(std::string_view command);

// What one document may hold on the native side at once: calls that wait for their answers, and
// event listeners. Far above what the pages use (a handful of each), low enough that a page
// which keeps asking costs little.
inline constexpr std::size_t kMaxCallsInFlight = 4096;
inline constexpr std::size_t kMaxListeners = 4096;
std::string too_many_calls_text(std::string_view command);
std::string too_many_listeners_text(std::string_view command);

}  // namespace tavrix
