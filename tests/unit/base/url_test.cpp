/*
 * Tests the URL parser against the URL standard in two ways. A corpus run compares browser-style
 * fields built from the parse with those a Node script prints for the same inputs. Hand-written
 * cases cover components, editing, host kinds, ports, origins and same_origin. The corpus run
 * reads its files from the directory named by TAVRIX_SOURCE_DIR, runs node through a shell pipe,
 * and counts every mismatch so that one run reports them all. A few inputs that Node accepts must
 * fail to parse here.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <set>
#include <string>

namespace tavrix {
namespace {

std::string source_dir() {
  // Without the variable, the working directory is used, so the test then has to run from the
  // source root.
  const char* dir = std::getenv("TAVRIX_SOURCE_DIR");
  return dir ? dir : ".";
}

// Returns the command's whole standard output, or an empty string when the pipe cannot be opened
// or the command exits non-zero, so partial output never passes for expectations.
std::string run_and_capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  if (status != 0) out.clear();
  return out;
}

// The fields a browser's URL object shows, computed from our parser the way the standard's API
// derives them.
nlohmann::json fields_of(const std::optional<Url>& url) {
  // A failed parse becomes a single failure field, so it matches only an expectation of exactly
  // that form.
  if (!url) return {{"failure", true}};
  const auto port = url->port();
  const auto& query = url->query();
  const auto& fragment = url->fragment();
  // An absent host or port shows as an empty string, and an absent or empty query or fragment also
  // shows as empty, never as a lone ? or #.
  return {
      {"href", url->href()},
      {"origin", url->origin()},
      {"protocol", url->scheme() + ":"},
      {"username", url->username()},
      {"password", url->password()},
      {"hostname", url->host().value_or("")},
      {"port", port ? std::to_string(*port) : ""},
      {"pathname", url->path()},
      {"search", query && !query->empty() ? "?" + *query : ""},
      {"hash", fragment && !fragment->empty() ? "#" + *fragment : ""},
  };
}

TEST(Url, AgreesWithNodeOnTheWholeCorpus) {
  const std::string corpus_path = source_dir() + "/tests/unit/base/url_corpus.json";
  std::ifstream file(corpus_path);
  ASSERT_TRUE(file) << corpus_path;
  std::stringstream text;
  text << file.rdbuf();
  const auto corpus = nlohmann::json::parse(text.str());

  const std::string expected_text =
      run_and_capture("node '" + source_dir() + "/tests/unit/base/url_expect.js' '" + corpus_path + "'");
  ASSERT_FALSE(expected_text.empty()) << "node did not produce expectations";
  const auto expected = nlohmann::json::parse(expected_text);
  // Equal sizes let the entries of the two arrays be paired by index.
  ASSERT_EQ(expected.size(), corpus.size());

  // Domains that the IDNA rules refuse (a right-to-left label that breaks the bidi rule, a
  // Punycode label that decodes to plain ASCII) but that Node's own IDNA code lets through. The web
  // engine (Chromium, with ICU's UTS #46) refuses them as we do, so here we hold to the standard.
  const std::set<std::string> stricter_than_node = {"http://\u0663.example/", "https://xn--zz-/",
                                                    "https://a\u05d0.example/"};

  int differences = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string input = corpus[i][0];
    // These inputs skip the comparison with Node and must fail to parse.
    if (stricter_than_node.count(input)) {
      EXPECT_FALSE(Url::parse(input)) << input;
      continue;
    }
    std::optional<Url> parsed;
    // An entry with a second element is parsed against it as the base; if the base fails to parse,
    // parsed stays empty and the failure form is compared.
    if (corpus[i].size() > 1) {
      const auto base = Url::parse(corpus[i][1].get<std::string>());
      if (base) parsed = Url::parse(input, &*base);
    } else {
      parsed = Url::parse(input);
    }
    const auto ours = fields_of(parsed);
    if (ours != expected[i]) {
      ++differences;
      // Each difference shows the corpus entry and both field sets, and the loop goes on to the
      // end.
      ADD_FAILURE() << "input " << corpus[i].dump() << "\n  node: " << expected[i].dump() << "\n  ours: " << ours.dump();
    }
  }
  EXPECT_EQ(differences, 0);
}

TEST(Url, ComponentsAndEditing) {
  // One URL covers case folding of the scheme, IDNA conversion of a Cyrillic host, an explicit
  // non-default port, and dot segments, where /a/./b/../c becomes /a/c.
  auto url = Url::parse("HTTPS://User:Pw@Пример.РФ:8443/a/./b/../c?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pw");
  EXPECT_EQ(url->host(), "xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(url->host_kind(), Url::HostKind::Domain);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/c");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "frag");
  // After clearing, the path is / and ? and # are gone entirely, while the user info and the port
  // stay.
  url->clear_path();
  url->clear_query();
  url->clear_fragment();
  EXPECT_EQ(url->href(), "https://User:Pw@xn--e1afmkfd.xn--p1ai:8443/");

  // A scheme that is not special keeps its host as written but has no default port, and its origin
  // serializes as null.
  auto local = Url::parse("orvane://localhost/offline.html");
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->is_special());
  EXPECT_EQ(local->host(), "localhost");
  EXPECT_EQ(local->effective_port(), std::nullopt);
  EXPECT_EQ(local->origin(), "null");

  // data: has an opaque path and no host at all, unlike file:, whose host is the empty string.
  auto data = Url::parse("data:text/html,<p>");
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->has_opaque_path());
  EXPECT_EQ(data->host(), std::nullopt);

  EXPECT_EQ(Url::parse("http://[::1]/")->host_kind(), Url::HostKind::Ipv6);
  // 127.1 is a shortened IPv4 form and is recognized as an IPv4 host.
  EXPECT_EQ(Url::parse("http://127.1/")->host_kind(), Url::HostKind::Ipv4);
  EXPECT_EQ(Url::parse("file:///x")->host(), "");
  // effective_port falls back to the scheme's default: 443 for wss, 21 for ftp, and none for file.
  EXPECT_EQ(Url::parse("wss://h/")->effective_port(), 443);
  EXPECT_EQ(Url::parse("ftp://h/")->effective_port(), 21);
  EXPECT_EQ(Url::parse("file:///x")->effective_port(), std::nullopt);
}

TEST(Url, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The cases require that case, a written-out default port, IDNA and different spellings of an
  // IPv4 or IPv6 address do not matter, that user info, path, query and fragment are ignored, and
  // that any input which fails to parse gives false.
  const Case cases[] = {
      {"https://orvane.example", "https://ORVANE.EXAMPLE:443/login", true},
      {"http://orvane.example", "https://orvane.example", false},
      {"https://orvane.example:8443", "https://orvane.example", false},
      {"https://orvane.example:8443/x", "https://orvane.example:8443/y?z", true},
      {"not a url", "https://orvane.example", false},
      {"https://orvane.example", "not a url", false},
      {"", "", false},
      {"https://user:pw@orvane.example/a#f", "https://orvane.example/b", true},
      {"https://пример.рф", "https://xn--e1afmkfd.xn--p1ai/x", true},
      {"http://127.0.0.1:80/", "http://0x7f.1/", true},
      {"http://[::1]:8080/", "http://[0:0::1]:8080/a", true},
      {"orvane://localhost/offline.html", "orvane://localhost/index.html", true},
      {"orvane://localhost/offline.html", "http://localhost/offline.html", false},
      {"data:text/html,a", "data:text/html,b", true},
      {"about:blank", "https://orvane.example", false},
      {"ws://h", "http://h", false},
      {"foo://h:80", "foo://h", false},
      {"file:///a", "file:///b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace tavrix
