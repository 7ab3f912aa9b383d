/*
 * Tests the access rules that build_access_tables produces. These cover the allow-list of plugin
 * commands and the pages each may be called from, the opener's URL scope with its refusals of
 * mailto attachments and control characters, and the admission of a call by command, page kind and
 * page origin against the server address. They also cover the limits on call size and nesting and
 * the pattern and glob matchers. tables() builds the tables once and shares them across all tests.
 * Refusal texts are compared exactly, so changing one means changing its expectation here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "config/access.h"

namespace tavrix {
namespace {

using namespace std::string_literals;

const AccessTables& tables() {
  // The function-local static is built once, on first use, even when tests run on several threads,
  // and every later call returns it.
  static const AccessTables t = build_access_tables();
  return t;
}

TEST(AllowList, HoldsThe115KeysOfTheCapability) {
  auto keys = allowed_command_keys(tables());
  // The count is fixed at 115 keys, each of the form plugin:<name>|<command>.
  EXPECT_EQ(keys.size(), 115u);
  std::map<std::string, int> per_plugin;
  for (const auto& k : keys) {
    ASSERT_EQ(k.rfind("plugin:", 0), 0u) << k;
    auto bar = k.find('|');
    ASSERT_NE(bar, std::string::npos) << k;
    // The name starts after the seven characters of plugin: and ends before the bar, so
    // plugin:tray|x gives tray.
    per_plugin[k.substr(7, bar - 7)]++;
  }
  std::map<std::string, int> expected = {
      {"app", 7},   {"audio-recorder", 8}, {"event", 4}, {"image", 5},     {"menu", 22},
      {"notification", 16}, {"opener", 2}, {"path", 8},  {"resources", 1}, {"tray", 11},
      {"webview", 5}, {"window", 26}};
  // The per-plugin counts add up to the total: 7+8+4+5+22+16+2+8+1+11+5+26 = 115.
  EXPECT_EQ(per_plugin, expected);
  std::size_t entries = 0;
  for (const auto& [key, list] : tables().allow) {
    // Every key has exactly five entries: the one for local pages first, then one for each remote
    // pattern in a fixed order.
    ASSERT_EQ(list.size(), 5u) << key;
    EXPECT_TRUE(list[0].local);
    const char* patterns[] = {"http://*", "http://*/*", "https://*", "https://*/*"};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(list[i + 1].remote) << key;
      EXPECT_EQ(list[i + 1].remote->text, patterns[i]);
    }
    // Every entry admits every window through the single pattern *.
    for (const auto& e : list) EXPECT_EQ(e.windows, std::vector<std::string>{"*"});
    entries += list.size();
  }
  // 115 keys times five entries gives 575.
  EXPECT_EQ(entries, 575u);
  // The deny table is empty, so a command can be refused only by having no allow entry.
  EXPECT_TRUE(tables().deny.empty());
}

TEST(AllowList, LeavesOutTheCommandsThatChangeOrUpdate) {
  // Updater commands, opening files, and commands that change windows or webviews must have no
  // allow entry; the second list holds near-named neighbours that must stay allowed, such as
  // create_webview_window next to create_webview.
  for (const char* key :
       {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install", "plugin:opener|open_path", "plugin:window|close",
        "plugin:window|set_size", "plugin:window|hide", "plugin:window|create",
        "plugin:app|app_hide", "plugin:webview|print", "plugin:webview|create_webview"})
    EXPECT_EQ(tables().allow.count(key), 0u) << key;
  for (const char* key :
       {"plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
        "plugin:webview|create_webview_window", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
        "plugin:audio-recorder|pause_recording", "plugin:notification|notify"})
    EXPECT_EQ(tables().allow.count(key), 1u) << key;
}

TEST(OpenerScope, AllowsOnlyMailTelAndWebUrls) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"mailto:someone@example.com", true}, {"tel:+70000000000", true},
      {"http://example.com/a?b=c", true},   {"https://example.com", true},
      {"file:///etc/passwd", false},        {"ftp://example.com", false},
      {"javascript:alert(1)", false},       {"HTTPS://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_scope_allows(tables(), c.url), c.allowed) << c.url;
}

TEST(OpenerScope, MailtoLinksThatAttachFilesAreKnown) {
  struct Case {
    const char* url;
    bool attaches;
  } cases[] = {
      {"mailto:a@example.com?attach=/etc/passwd", true},
      {"mailto:a@example.com?subject=hi&ATTACH=/etc/passwd", true},
      {"mailto:a@example.com?Attachment=file:///home/u/.ssh/id_rsa", true},
      {"mailto:a@example.com?%61ttach=/etc/passwd", true},
      // A decoded `=` ends the name, and a decoded `&` or `;` starts another, as the raw ones do.
      {"mailto:a@example.com?body=x&%41TTACHMENT%3D=/etc/passwd", true},
      {"mailto:a@example.com?attach%3D/etc/passwd", true},
      {"mailto:a@example.com?subject=x&at%74ach%253D%2Fetc%2Fpasswd", true},
      {"mailto:a@example.com?subject%26attach%3D/etc/passwd=x", true},
      {"mailto:a@example.com?subject%3Battachment=x", true},
      {"mailto:a@example.com?attach%20%3D/etc/passwd", true},
      {"mailto:a@example.com?attached%3D/etc/passwd&x%3Dattach", false},
      {"mailto:a@example.com?body=x&attach%6d%65nt=/etc/passwd", true},
      {"MAILTO:a@example.com?attach", true},
      {"mailto:a@example.com", false},
      {"mailto:a@example.com?subject=attach&body=attachment=/etc/passwd", false},
      {"mailto:a@example.com?attached=1&xattach=2", false},
      {"https://example.com/?attach=/etc/passwd", false},
      {"mailto:a@example.com?%6", false},
      // Padding a mail program skips around or inside the name, and `;` as a separator.
      {"mailto:a@example.com?attachment%00=file:///etc/passwd", true},
      {"mailto:a@example.com?%00attach=/etc/passwd", true},
      {"mailto:a@example.com?attach%20=/etc/passwd", true},
      {"mailto:a@example.com?%20%20attach=/etc/passwd", true},
      {"mailto:a@example.com?attach+=/etc/passwd", true},
      {"mailto:a@example.com?+attachment+=/etc/passwd", true},
      {"mailto:a@example.com?att%09ach=/etc/passwd", true},
      {"mailto:a@example.com?att%C2%85ach=/etc/passwd", true},
      {"mailto:a@example.com?attach%7F=/etc/passwd", true},
      {"mailto:a@example.com?subject=x;attach=/etc/passwd", true},
      {"mailto:a@example.com?subject=x;%20ATTACHMENT=/etc/passwd", true},
      {"mailto:a@example.com?%2561ttach=/etc/passwd", true},
      {"mailto:a@example.com?subject=a;b&body=attach", false},
      {"mailto:a@example.com?attach%2Dx=/etc/passwd", false},
  };
  // A parameter name counts as an attachment when it reads attach or attachment in any case after
  // percent-decoding, repeated as in %2561, and after dropping padding such as NUL, spaces, plus
  // signs, tabs and DEL. A separator can be & or ;, also when encoded. Names that only contain the
  // word, such as attached or xattach, values that say attach, a broken escape and any URL that is
  // not mailto do not count.
  for (const auto& c : cases) EXPECT_EQ(mailto_attaches_files(c.url), c.attaches) << c.url;
}

// What a mail program or xdg-open reads is the URL as the URL standard parses it: tabs and line
// breaks anywhere in the text are gone, so a name split by one is whole again, and xdg-open reads
// a second line as a file. Every form that hides something that way is refused before the scope
// or the attach check could be fooled by the raw text.
TEST(OpenerScope, JudgesUrlsAsTheHandlerReadsThem) {
  // The two constants hold the control-character and attach refusal texts that opener_url_refusal
  // returns.
  const std::string control = kControlCharactersRefusedText;
  const std::string attach = kMailtoAttachRefusedText;
  struct Case {
    std::string url;
    std::optional<std::string> refusal;
  } cases[] = {
      {"mailto:a@b.c?subject=x&att\nach=/etc/passwd", control},
      {"mailto:a@b.c?subject=x&att\tach=/etc/passwd", control},
      {"mailto:a@b.c?subject=x&att\rach=/etc/passwd", control},
      {"mailto:a@b.c?subject=x&atta\rchment=/etc/passwd", control},
      {"mailto:a@b.c?subject=x&\nattach=/etc/passwd", control},
      {"http://x\nfile:///etc/passwd", control},
      {"https://x/\r\nfile:///etc/passwd", control},
      {"tel:+7000\n/etc/passwd", control},
      {"mailto:a@b.c?subject=x&att\0ach=/etc/passwd"s, control},
      {"mailto:a@b.c?subject=x\x7f&attach=/etc/passwd", control},
      // C1 controls (U+0080 to U+009F), as the page's UTF-8.
      {"mailto:a@b.c?att\u0085ach=/etc/passwd", control},
      {"mailto:a@b.c?subject=\u0080", control},
      {"https://example.com/\u009f", control},
      {"tel:+7000\u008d", control},
      {"mailto:a@b.c?attachment%00=file:///etc/passwd", attach},
      {"mailto:a@b.c?attach%20=/etc/passwd", attach},
      {"mailto:a@b.c?attach+=/etc/passwd", attach},
      {"mailto:a@b.c?subject=x;attach=/etc/passwd", attach},
      {"mailto:a@b.c?subject=x&attach=/etc/passwd", attach},
      {"mailto:a@b.c?subject=x#&attach=/etc/passwd", attach},
      {"mailto:a@b.c?subject=x&at%74ach=/etc/passwd", attach},
      {"mailto:a@b.c?attach%3D/etc/passwd", attach},
      // The raw text and its parsed form both have to be in the scope.
      {" mailto:a@b.c", "Not allowed to open url  mailto:a@b.c"},
      {"MAILTO:a@b.c", "Not allowed to open url MAILTO:a@b.c"},
      {"http:x.example/", "Not allowed to open url http:x.example/"},
      {"https://exa mple.test/", "Not allowed to open url https://exa mple.test/"},
      {"https://[::1/", "Not allowed to open url https://[::1/"},
      {"file:///etc/passwd", "Not allowed to open url file:///etc/passwd"},
      // What the scope admits and the handler reads the same.
      {"mailto:a@b.c?subject=x&body=line%0Aattach", std::nullopt},
      {"mailto:a@b.c?subject=Hello World", std::nullopt},
      {"tel:+70000000000", std::nullopt},
      {"https://example.com/a?b=c#d", std::nullopt},
      {"http://example.com/\u0416", std::nullopt},
      // Next to the C1 range: U+00A0 and U+00FF are no controls.
      {"https://example.com/\u00a0\u00ff\u0100", std::nullopt},
      {"mailto:a@b.c?subject=x;body=y", std::nullopt},
  };
  // opener_url_refusal returns nullopt when the URL may be opened and otherwise a text: the
  // control text wins over the attach text, and an out-of-scope URL gets Not allowed to open url
  // followed by the raw input, so a leading space shows as two spaces. An attach after # still
  // counts, while an encoded line break inside a value does not.
  for (const auto& c : cases)
    EXPECT_EQ(opener_url_refusal(tables(), c.url), c.refusal) << c.url;
}

// The ways out that have no scope of their own (open_external_url) refuse the same hidden forms.
TEST(OpenerScope, OutgoingUrlsWithoutScopeAreJudgedTheSameWay) {
  struct Case {
    const char* url;
    std::optional<std::string> refusal;
  } cases[] = {
      {"http://x\nfile:///etc/passwd", kControlCharactersRefusedText},
      {"HTTPS://example.com/\tPath", kControlCharactersRefusedText},
      {"https://example.com/\u0085", kControlCharactersRefusedText},
      {"mailto:a@b.c?attach%20=/etc/passwd", kMailtoAttachRefusedText},
      {"https://exa mple.test/", "Not allowed to open url https://exa mple.test/"},
      {"mailto:a@b.c?ATTACH=/etc/passwd", kMailtoAttachRefusedText},
      {"HTTPS://example.invalid/Path?q=A", std::nullopt},
      {"https://example.com/?attach=/etc/passwd", std::nullopt},
  };
  // outgoing_url_refusal takes no tables: it accepts upper-case HTTPS and an attach parameter
  // outside mailto, yet refuses the same control characters, mailto attachments and malformed
  // hosts.
  for (const auto& c : cases) EXPECT_EQ(outgoing_url_refusal(c.url), c.refusal) << c.url;
}

// One row of the admission table: the command, the window (passed for both the second and third
// CallSite fields), the page's URL and kind, the server address the callback returns, and whether
// the call must pass.
struct AdmissionCase {
  const char* name;
  const char* command;
  const char* window;
  const char* page_url;
  PageKind page;
  const char* server;
  bool admitted;
};

constexpr PageKind kRemote = PageKind::Remote;
constexpr PageKind kLocal = PageKind::Local;
constexpr PageKind kGenerated = PageKind::Generated;

TEST(Admission, OwnPagesAndTheServerOriginOnly) {
  // Commands without the plugin: prefix, even unknown ones, pass whenever the page passes; a
  // plugin command also needs an allow entry, and a generated page may call none. A remote page
  // passes only with the server's scheme, host and port, where a written-out default port equals
  // none.
  const AdmissionCase cases[] = {
      {"offline page, own command", "desktop_server_reachable", "main",
       "orvane://localhost/offline.html", kLocal, "https://down.example", true},
      {"server page", "desktop_livekit_join", "main", "https://srv.example/calls", kRemote,
       "https://srv.example", true},
      {"server page, default port written out", "desktop_app_info", "main",
       "https://SRV.example:443/x", kRemote, "https://srv.example", true},
      {"same host over http", "desktop_livekit_join", "main", "http://srv.example/calls", kRemote,
       "https://srv.example", false},
      {"other port", "desktop_app_info", "main", "https://srv.example:8443/", kRemote,
       "https://srv.example", false},
      {"foreign site", "desktop_app_info", "main", "https://evil.example/", kRemote,
       "https://srv.example", false},
      {"foreign site, plugin", "plugin:window|inner_size", "main", "https://evil.example/", kRemote,
       "https://srv.example", false},
      {"updater from server page", "plugin:updater|check", "main", "https://srv.example/", kRemote,
       "https://srv.example", false},
      {"updater from own page", "plugin:updater|check", "main", "orvane://localhost/offline.html",
       kLocal, "https://srv.example", false},
      {"open_path", "plugin:opener|open_path", "main", "https://srv.example/", kRemote,
       "https://srv.example", false},
      {"inner_size from server page", "plugin:window|inner_size", "main",
       "https://srv.example/a?b", kRemote, "https://srv.example", true},
      {"inner_size from any window", "plugin:window|inner_size", "call",
       "https://srv.example/", kRemote, "https://srv.example", true},
      {"event listen from own page", "plugin:event|listen", "main",
       "orvane://localhost/offline.html", kLocal, "https://srv.example", true},
      {"generated call page", "call_window_action", "call", "data:text/html,x", kGenerated,
       "https://srv.example", true},
      {"plugin without command part", "plugin:window", "main", "https://srv.example/", kRemote,
       "https://srv.example", false},
      {"unknown own name passes to the dispatcher", "no_such_command", "main",
       "https://srv.example/", kRemote, "https://srv.example", true},
      {"generated call page, plugin command", "plugin:event|listen", "call", "data:text/html,x",
       kGenerated, "https://srv.example", false},
      {"generated call page, window query", "plugin:window|inner_size", "call",
       "data:text/html,x", kGenerated, "https://srv.example", false},
      {"generated call page, any own command", "desktop_set_server_url", "call",
       "data:text/html,x", kGenerated, "https://srv.example", true},
      {"unparsable server address", "desktop_app_info", "main", "https://srv.example/", kRemote,
       "not a url", false},
  };
  for (const auto& c : cases) {
    int reads = 0;
    // Counting reads lets the test require that the server address is read exactly once for a
    // remote page and never for a local or generated one.
    ServerAddressFn server = [&] {
      ++reads;
      return std::string(c.server);
    };
    CallSite site{c.command, c.window, c.window, c.page_url, c.page};
    auto refusal = check_access(tables(), site, server);
    EXPECT_EQ(!refusal.has_value(), c.admitted) << c.name;
    if (refusal) {
      // Every refusal, whether it comes from the allow-list or from the page's origin, has this
      // same text.
      EXPECT_EQ(*refusal, std::string("Command ") + c.command + " not allowed by ACL") << c.name;
    }
    EXPECT_EQ(reads, c.page == kRemote ? 1 : 0) << c.name << ": the address is read once per remote call";
  }
}

TEST(Admission, ReadsTheAddressAtEveryCall) {
  std::string server = "https://old.example";
  ServerAddressFn fn = [&] { return server; };
  CallSite old_page{"desktop_app_info", "main", "main", "https://old.example/", kRemote};
  CallSite new_page{"desktop_app_info", "main", "main", "https://new.example/", kRemote};
  // check_access returns the refusal, so false means admitted: a page on old.example passes only
  // while the callback names old.example, and after the change only new.example passes.
  EXPECT_FALSE(check_access(tables(), old_page, fn));
  EXPECT_TRUE(check_access(tables(), new_page, fn));
  server = "https://new.example";
  EXPECT_TRUE(check_access(tables(), old_page, fn));
  EXPECT_FALSE(check_access(tables(), new_page, fn));
}

// What the answer to a document's hello tells its channel script: the page part of admission
// alone, the same for every command that page could name.
TEST(Admission, WhetherAPageMayCallAtAll) {
  struct Case {
    const char* name;
    const char* page_url;
    PageKind page;
    const char* server;
    bool admitted;
  } const cases[] = {
      {"offline page", "orvane://localhost/offline.html", kLocal, "https://down.example", true},
      {"generated call page", "data:text/html,x", kGenerated, "https://srv.example", true},
      {"server page", "https://srv.example/app", kRemote, "https://srv.example", true},
      {"server page, default port written out", "https://SRV.example:443/", kRemote,
       "https://srv.example", true},
      {"same host over http", "http://srv.example/", kRemote, "https://srv.example", false},
      {"foreign site", "https://evil.example/", kRemote, "https://srv.example", false},
      {"blank document", "about:blank", kRemote, "https://srv.example", false},
      {"unparsable server address", "https://srv.example/", kRemote, "not a url", false},
  };
  for (const auto& c : cases) {
    ServerAddressFn server = [&] { return std::string(c.server); };
    // A command the allow-list refuses everywhere does not change the page's answer.
    for (const char* command : {"desktop_app_info", "plugin:updater|check"}) {
      CallSite site{command, "main", "main", c.page_url, c.page};
      EXPECT_EQ(page_admitted(site, server), c.admitted) << c.name << ", " << command;
    }
    // An empty ServerAddressFn stands for having no server address; the check fails only if a
    // remote page is admitted without one, so local and generated pages may still pass.
    EXPECT_FALSE(page_admitted(CallSite{"desktop_app_info", "main", "main", c.page_url, c.page}, {}) &&
                 c.page == kRemote)
        << c.name << ": without a server address no remote page is admitted";
  }
}

TEST(CallLimits, InFlightAndListenerRefusalsNameTheCommandAndTheLimit) {
  // Both limits are 4096, and both texts name the command first.
  EXPECT_EQ(too_many_calls_text("desktop_server_reachable"),
            "Command desktop_server_reachable refused: the page already waits for 4096 answers");
  EXPECT_EQ(too_many_listeners_text("plugin:event|listen"),
            "Command plugin:event|listen refused: the page already has 4096 event listeners");
}

TEST(UrlPatterns, RootAndAnyPathShapes) {
  auto root = compile_url_pattern("https://*");
  auto any = compile_url_pattern("https://*/*");
  ASSERT_TRUE(root && any);
  EXPECT_TRUE(root->matches("https://a.example"));
  EXPECT_TRUE(root->matches("https://a.example/?q=1"));
  EXPECT_FALSE(root->matches("https://a.example/path"));
  EXPECT_TRUE(any->matches("https://a.example/path/x"));
  EXPECT_FALSE(any->matches("http://a.example/path"));
  EXPECT_FALSE(any->matches("data:text/html,x"));
  EXPECT_FALSE(compile_url_pattern("https://example.com/*"));
}

TEST(Glob, StarMatchesAnyRun) {
  // * matches any run, the empty one included, and without a star the whole text must equal the
  // pattern.
  EXPECT_TRUE(glob_matches("*", ""));
  EXPECT_TRUE(glob_matches("*", "main"));
  EXPECT_TRUE(glob_matches("ma*", "main"));
  EXPECT_TRUE(glob_matches("*:*", "tel:+1"));
  EXPECT_FALSE(glob_matches("mailto:*", "tel:1"));
  EXPECT_FALSE(glob_matches("call", "main"));
}


TEST(CallLimits, NestingCountsBracketsOutsideStrings) {
  // Builds n openers followed by n closers, a depth of exactly n.
  auto nest = [](std::size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // Depth counts [ and { alike, skips string contents while honouring backslash escapes, and never
  // drops below zero, so ]]]][[ peaks at 2; 64 braces and 65 brackets reach 129.
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    bool exceeds;
  } cases[] = {
      {"flat object", R"({"a":1,"b":"x"})", 1, false},
      {"two levels at a limit of one", R"({"a":[1]})", 1, true},
      {"exactly at the limit", nest(128, '[', ']'), 128, false},
      {"one above the limit", nest(129, '[', ']'), 128, true},
      {"objects count like arrays", std::string(64, '{') + std::string(65, '['), 128, true},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", 2, false},
      {"an escaped quote keeps the string open", R"(["\"[[[[", 1])", 1, false},
      {"an escaped backslash closes it", R"(["\\", [[1]]])", 2, true},
      {"siblings do not add up", "[[],[],[],[]]", 2, false},
      {"unbalanced closers do not go below zero", "]]]][[", 2, false},
      {"100 000 levels", nest(100000, '[', ']'), 128, true},
      {"not JSON at all", "hello", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_exceeds(c.text, c.max), c.exceeds) << c.name;
}

// call_body_refusal checks size before depth, so a body that is both too large and too deep
// reports its size. A size of kMaxCallBodyBytes passes and one more is refused; the texts show
// that limit as 1610612736 bytes.
TEST(CallLimits, SizeFirstThenDepth) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The 1 GiB row gives 2^30 / 3 * 4 + 4 + 1024 = 1431655764 + 1028 = 1431656792 bytes, below the
  // limit, with the extra 4 covering the last partial Base64 group.
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<std::string_view> json;
    const char* refusal;  // nullptr: within the limits
  } cases[] = {
      {"small JSON", 20, std::string_view(R"({"fileName":"a.txt"})"), nullptr},
      {"a byte payload at the limit", kMaxCallBodyBytes, std::nullopt, nullptr},
      // A file of 1 GiB as Base64 in its JSON object, a long name included.
      {"a 1 GiB download", (std::size_t{1} << 30) / 3 * 4 + 4 + 1024, std::nullopt, nullptr},
      {"a byte payload one byte above", kMaxCallBodyBytes + 1, std::nullopt,
       "Command save_downloaded_file_to_downloads refused: its arguments are larger than "
       "1610612736 bytes"},
      {"deep JSON", deep.size(), std::string_view(deep),
       "Command save_downloaded_file_to_downloads refused: its arguments nest deeper than 128 "
       "levels"},
      {"deep and too large: the size is told", kMaxCallBodyBytes + 1, std::string_view(deep),
       "Command save_downloaded_file_to_downloads refused: its arguments are larger than "
       "1610612736 bytes"},
  };
  for (const auto& c : cases) {
    // Rows with no JSON text test the size alone.
    auto r = call_body_refusal("save_downloaded_file_to_downloads", c.size, c.json);
    if (!c.refusal) {
      EXPECT_FALSE(r) << c.name << ": " << r.value_or("");
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.refusal) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrix
