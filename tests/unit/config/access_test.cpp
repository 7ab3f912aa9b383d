#include <gtest/gtest.h>

#include <set>

#include "config/access.h"

namespace tavrix {
namespace {

const AccessTables& tables() {
  static const AccessTables t = build_access_tables();
  return t;
}

TEST(AllowList, HoldsThe115KeysOfTheCapability) {
  auto keys = allowed_command_keys(tables());
  EXPECT_EQ(keys.size(), 115u);
  std::map<std::string, int> per_plugin;
  for (const auto& k : keys) {
    ASSERT_EQ(k.rfind("plugin:", 0), 0u) << k;
    auto bar = k.find('|');
    ASSERT_NE(bar, std::string::npos) << k;
    per_plugin[k.substr(7, bar - 7)]++;
  }
  std::map<std::string, int> expected = {
      {"app", 7},   {"audio-recorder", 8}, {"event", 4}, {"image", 5},     {"menu", 22},
      {"notification", 16}, {"opener", 2}, {"path", 8},  {"resources", 1}, {"tray", 11},
      {"webview", 5}, {"window", 26}};
  EXPECT_EQ(per_plugin, expected);
  std::size_t entries = 0;
  for (const auto& [key, list] : tables().allow) {
    ASSERT_EQ(list.size(), 5u) << key;
    EXPECT_TRUE(list[0].local);
    const char* patterns[] = {"http://*", "http://*/*", "https://*", "https://*/*"};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(list[i + 1].remote) << key;
      EXPECT_EQ(list[i + 1].remote->text, patterns[i]);
    }
    for (const auto& e : list) EXPECT_EQ(e.windows, std::vector<std::string>{"*"});
    entries += list.size();
  }
  EXPECT_EQ(entries, 575u);
  EXPECT_TRUE(tables().deny.empty());
}

TEST(AllowList, LeavesOutTheCommandsThatChangeOrUpdate) {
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

struct AdmissionCase {
  const char* name;
  const char* command;
  const char* window;
  const char* page_url;
  bool own_page;
  const char* server;
  bool admitted;
};

TEST(Admission, OwnPagesAndTheServerOriginOnly) {
  const AdmissionCase cases[] = {
      {"offline page, own command", "desktop_server_reachable", "main",
       "orvane://localhost/offline.html", true, "https://down.example", true},
      {"server page", "desktop_livekit_join", "main", "https://srv.example/calls", false,
       "https://srv.example", true},
      {"server page, default port written out", "desktop_app_info", "main",
       "https://SRV.example:443/x", false, "https://srv.example", true},
      {"same host over http", "desktop_livekit_join", "main", "http://srv.example/calls", false,
       "https://srv.example", false},
      {"other port", "desktop_app_info", "main", "https://srv.example:8443/", false,
       "https://srv.example", false},
      {"foreign site", "desktop_app_info", "main", "https://evil.example/", false,
       "https://srv.example", false},
      {"foreign site, plugin", "plugin:window|inner_size", "main", "https://evil.example/", false,
       "https://srv.example", false},
      {"updater from server page", "plugin:updater|check", "main", "https://srv.example/", false,
       "https://srv.example", false},
      {"updater from own page", "plugin:updater|check", "main", "orvane://localhost/offline.html",
       true, "https://srv.example", false},
      {"open_path", "plugin:opener|open_path", "main", "https://srv.example/", false,
       "https://srv.example", false},
      {"inner_size from server page", "plugin:window|inner_size", "main",
       "https://srv.example/a?b", false, "https://srv.example", true},
      {"inner_size from any window", "plugin:window|inner_size", "call",
       "https://srv.example/", false, "https://srv.example", true},
      {"event listen from own page", "plugin:event|listen", "main",
       "orvane://localhost/offline.html", true, "https://srv.example", true},
      {"generated call page", "call_window_action", "call", "data:text/html,x", true,
       "https://srv.example", true},
      {"plugin without command part", "plugin:window", "main", "https://srv.example/", false,
       "https://srv.example", false},
      {"unknown own name passes to the dispatcher", "no_such_command", "main",
       "https://srv.example/", false, "https://srv.example", true},
      {"unparsable server address", "desktop_app_info", "main", "https://srv.example/", false,
       "not a url", false},
  };
  for (const auto& c : cases) {
    int reads = 0;
    ServerAddressFn server = [&] {
      ++reads;
      return std::string(c.server);
    };
    CallSite site{c.command, c.window, c.window, c.page_url, c.own_page};
    auto refusal = check_access(tables(), site, server);
    EXPECT_EQ(!refusal.has_value(), c.admitted) << c.name;
    if (refusal) {
      EXPECT_EQ(*refusal, std::string("Command ") + c.command + " not allowed by ACL") << c.name;
    }
    EXPECT_EQ(reads, c.own_page ? 0 : 1) << c.name << ": the address is read once per remote call";
  }
}

TEST(Admission, ReadsTheAddressAtEveryCall) {
  std::string server = "https://old.example";
  ServerAddressFn fn = [&] { return server; };
  CallSite old_page{"desktop_app_info", "main", "main", "https://old.example/", false};
  CallSite new_page{"desktop_app_info", "main", "main", "https://new.example/", false};
  EXPECT_FALSE(check_access(tables(), old_page, fn));
  EXPECT_TRUE(check_access(tables(), new_page, fn));
  server = "https://new.example";
  EXPECT_TRUE(check_access(tables(), old_page, fn));
  EXPECT_FALSE(check_access(tables(), new_page, fn));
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
  EXPECT_TRUE(glob_matches("*", ""));
  EXPECT_TRUE(glob_matches("*", "main"));
  EXPECT_TRUE(glob_matches("ma*", "main"));
  EXPECT_TRUE(glob_matches("*:*", "tel:+1"));
  EXPECT_FALSE(glob_matches("mailto:*", "tel:1"));
  EXPECT_FALSE(glob_matches("call", "main"));
}

}  // namespace
}  // namespace tavrix
