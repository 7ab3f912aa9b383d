// The update commands against a real HTTPS server (the fake company server with the test CA in
// the system trust store) and packages signed by the real minisign program. The install step's
// launch and exit are recorded instead of run; the client-level test runs them for real.
#include "server/update_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/base64.h"
#include "server/store.h"
#include "unit/updater/fake_server.h"
#include "unit/updater/test_files.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads a whole file in binary; used to compare the launched installer's bytes with the package.
const auto& slurp = testing::read_file;

// Decodes Base64 for a test; a failed decode counts as a test failure and gives an empty string.
std::string unbase64(std::string_view text) {
  auto bytes = base64_decode(text);
  EXPECT_TRUE(bytes.ok()) << text;
  return bytes.ok() ? *bytes : std::string();
}
const auto& put = testing::write_file;
using testing::sh;

// Each test runs its own fake HTTPS server, key pairs and package in a folder named by process id
// and test name. Its plugin settings record the hooks in events_ instead of launching or exiting.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("update-commands-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    // Two key pairs without a password: good is the one the plugin trusts, and other signs the
    // wrong-key cases.
    for (const char* k : {"good", "other"})
      ASSERT_EQ(sh("minisign -G -W -p '" + (dir_ / k).string() + ".pub' -s '" + (dir_ / k).string() +
                   ".key' >/dev/null 2>&1"),
                0);
    // The trusted public key is the Base64 of the whole key file, on one line.
    ASSERT_EQ(sh("base64 -w0 '" + (dir_ / "good.pub").string() + "' > '" + (dir_ / "good.pub.b64").string() + "'"), 0);
    // 1524 bytes of an installer script, so the chunk table below covers it exactly.
    std::string pkg = "#!/bin/sh\n# test installer\n";
    // Padding with '#' keeps the script valid, and the last byte becomes a newline so that the
    // script ends with a full line.
    pkg.resize(1524, '#');
    pkg.back() = '\n';
    put(dir_ / "pkg", pkg);
    // Started once the package exists; the constructor waits until the server is ready and throws
    // if it never is.
    server_ = std::make_unique<testing::FakeOrvaneServer>(dir_);
    // Saved into the config folder, where the commands read the server address from.
    use_address(server_->https_origin());

    plugin_.pubkey = slurp(dir_ / "good.pub.b64");
    // The version that every newer-version decision below is measured against.
    plugin_.current_version = "1.0.70";
    // Expected right after --passive in the launched installer's arguments.
    plugin_.client_args = {"--from-test"};
    plugin_.hooks.before_exit = [this] { events_.push_back("before_exit"); };
    // The installer's bytes are read at launch, while its file is sure to exist.
    plugin_.hooks.launch = [this](const std::string& program, const std::vector<std::string>& args) {
      launched_program_ = program;
      launched_args_ = args;
      launched_bytes_ = slurp(program);
      events_.push_back("launch");
      return Result<void>();
    };
    plugin_.hooks.exit_process = [this] { events_.push_back("exit"); };
  }
  // The server is stopped first, so its process has ended before the folder holding its ready file
  // is removed.
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  void use_address(const std::string& origin) {
    ASSERT_TRUE(save_server_base_url(folder(), origin).ok());
  }
  ConfigFolder folder() const { return dir_ / "config"; }

  // Signs file with the named key and returns the signature file as one Base64 line, the form a
  // manifest carries; each call overwrites that key's previous signature.
  std::string signature_b64(const std::string& key, const fs::path& file) {
    fs::path sig = dir_ / (key + ".minisig");
    EXPECT_EQ(sh("minisign -S -W -s '" + (dir_ / key).string() + ".key' -m '" + file.string() + "' -x '" +
                 sig.string() + "' >/dev/null 2>&1"),
              0);
    EXPECT_EQ(sh("base64 -w0 '" + sig.string() + "' > '" + sig.string() + ".b64'"), 0);
    return slurp(sig.string() + ".b64");
  }

  // Routes the manifest in its platforms form, with one entry for this build's platform;
  // package_path lets a test offer an address that has no route.
  void offer(const std::string& version, const std::string& signature, const std::string& package_path = "/pkg") {
    json platforms;
    platforms[updater::platform_key()] = {{"url", server_->https_origin() + package_path}, {"signature", signature}};
    server_->route({{"path", "/desktop/update/latest.json"},
                    {"json", {{"version", version}, {"notes", "n"}, {"pub_date", "2026-12-01T00:00:00Z"},
                              {"platforms", platforms}}}});
  }

  // Runs the install with this fixture's folder and plugin, appends every progress report and
  // records the restart callback as an event.
  Result<void> install(std::vector<DesktopUpdateProgress>& progress) {
    return desktop_install_update(folder(), plugin_, [&](const DesktopUpdateProgress& p) { progress.push_back(p); },
                                  [this] { events_.push_back("restart"); });
  }

  fs::path dir_;
  std::unique_ptr<testing::FakeOrvaneServer> server_;
  UpdaterPluginSettings plugin_;
  std::vector<std::string> events_;
  std::string launched_program_, launched_bytes_;
  std::vector<std::string> launched_args_;
};

TEST_F(UpdateCommands, CheckAnswersByVersionAndStatus) {
  auto none = desktop_check_for_update(folder(), plugin_);  // the server's own 204
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  // Equal and older versions are not offered, and neither is an equal version with build metadata:
  // 1.0.70+rebuild does not count as newer than 1.0.70.
  for (const char* v : {"1.0.70", "1.0.69", "0.9.99", "1.0.70+rebuild"}) {
    offer(v, "sig");
    auto r = desktop_check_for_update(folder(), plugin_);
    ASSERT_TRUE(r.ok()) << v << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << v;
  }

  offer("1.0.71", "sig");
  auto offered = desktop_check_for_update(folder(), plugin_);
  ASSERT_TRUE(offered.ok()) << offered.error();
  ASSERT_TRUE(offered->has_value());
  // An offer reports both the new version and the current one.
  EXPECT_EQ(write_json(**offered), R"({"version":"1.0.71","currentVersion":"1.0.70"})");

  // The last manifest request must ask for JSON and carry the current version in its User-Agent.
  auto reqs = server_->requests("/desktop/update/latest.json");
  ASSERT_FALSE(reqs.empty());
  bool accept_json = false, has_agent = false;
  for (auto& h : reqs.back()["headers"]) {
    if (h[0] == "Accept" && h[1] == "application/json") accept_json = true;
    if (h[0] == "User-Agent" && h[1].get<std::string>().find("1.0.70") != std::string::npos) has_agent = true;
  }
  EXPECT_TRUE(accept_json);
  EXPECT_TRUE(has_agent);

  // Other error statuses fail the check, and the message names the status.
  for (int status : {404, 500}) {
    server_->route({{"path", "/desktop/update/latest.json"}, {"status", status}, {"body", "no"}});
    auto failed = desktop_check_for_update(folder(), plugin_);
    ASSERT_FALSE(failed.ok()) << status;
    EXPECT_NE(failed.error().find(std::to_string(status)), std::string::npos) << failed.error();
  }
}

TEST_F(UpdateCommands, MalformedManifestsAreRefusedWithTheirText) {
  const std::string platform = updater::platform_key();
  const std::string good_url = "https://127.0.0.1:1/pkg";
  const struct {
    json manifest;
    std::string refusal;
  } bad[] = {
      {{{"notes", "no version"}}, "the update manifest has no `version`"},
      {{{"version", 1071}, {"url", good_url}, {"signature", "s"}}, "the update manifest has no `version`"},
      {{{"version", "1.0.71"}}, "the update manifest has no package `url`"},
      {{{"version", "1.0.71"}, {"url", good_url}}, "the update manifest has no package `signature`"},
      {{{"version", "1.0.71"}, {"url", 5}, {"signature", "s"}}, "the update manifest has no package `url`"},
      {{{"version", "soon"}, {"url", good_url}, {"signature", "s"}},
       "the update manifest's version is not a semantic version: soon"},
      {{{"version", "1.0.71"}, {"platforms", json::array({1})}}, "the update manifest's `platforms` is not an object"},
      {{{"version", "1.0.71"}, {"platforms", {{"windows-x86_64", {{"url", good_url}, {"signature", "s"}}}}}},
       "the update manifest offers no package for platform " + platform},
      {{{"version", "1.0.71"}, {"platforms", {{platform, "https://x"}}}},
       "the update manifest offers no package for platform " + platform},
      {{{"version", "1.0.71"}, {"platforms", {{platform, {{"url", good_url}}}}}},
       "the update manifest has no package `signature`"},
      {json::array({"1.0.71"}), "the update manifest is not valid JSON"},
  };
  // A numeric version counts as missing, a non-object platform entry as no package, and a
  // top-level array as invalid JSON.
  for (const auto& c : bad) {
    server_->route({{"path", "/desktop/update/latest.json"}, {"json", c.manifest}});
    auto r = desktop_check_for_update(folder(), plugin_);
    ASSERT_FALSE(r.ok()) << c.manifest.dump();
    EXPECT_EQ(r.error(), c.refusal) << c.manifest.dump();
  }
  // Text that does not parse gives the same refusal, including an empty body and JSON followed by
  // more text.
  for (const char* body : {"{not json", "", "{\"version\": \"1.0.71\"} trailing"}) {
    server_->route({{"path", "/desktop/update/latest.json"}, {"body", body}, {"content_type", "application/json"}});
    auto r = desktop_check_for_update(folder(), plugin_);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), "the update manifest is not valid JSON") << body;
  }
  // The top-level form (no platforms object) is read too.
  server_->route({{"path", "/desktop/update/latest.json"},
                  {"json", {{"version", "2.0.0"}, {"url", server_->https_origin() + "/pkg"}, {"signature", "s"}}}});
  // The signature "s" passes here, so a check does not refuse on the signature text.
  auto top = desktop_check_for_update(folder(), plugin_);
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_TRUE(top->has_value());
}

TEST_F(UpdateCommands, KeysOfTheBuildAreCheckedBeforeAnyRequest) {
  // 42 bytes of the right length whose algorithm is not Ed25519 ("Xx" instead of "Ed").
  std::string other_algorithm = "Xx";
  other_algorithm.append(40, '\x01');
  const struct {
    std::string pubkey;
    std::string refusal;
  } cases[] = {
      {"", "this build of the client has no update signing key"},
      {"not a key", "invalid updater public key: not a minisign public key"},
      {"untrusted comment: minisign public key\nAAAA\n", "invalid updater public key: not a minisign public key"},
      {base64_encode(other_algorithm), "invalid updater public key: unsupported signature algorithm"},
  };
  // A valid offer is in place, so only the key can cause these refusals.
  offer("1.0.71", signature_b64("good", dir_ / "pkg"));
  // Check and install must give the same text for each key, and install must report no progress.
  for (const auto& c : cases) {
    plugin_.pubkey = c.pubkey;
    std::vector<DesktopUpdateProgress> progress;
    auto check = desktop_check_for_update(folder(), plugin_);
    auto inst = install(progress);
    ASSERT_FALSE(check.ok()) << c.pubkey;
    EXPECT_EQ(check.error(), c.refusal);
    ASSERT_FALSE(inst.ok()) << c.pubkey;
    EXPECT_EQ(inst.error(), c.refusal);
    EXPECT_TRUE(progress.empty());
  }
  // No request reached the server, so both commands refuse the key before fetching anything.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCommands, TransportRefusals) {
  const std::string manifest = server_->https_origin() + "/desktop/update/latest.json";
  // An HTTPS address on the fake server that redirects to the plain HTTP package.
  const std::string to_http = server_->https_origin() + "/redirect?to=" + server_->http_origin() + "/pkg";
  server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "pkg").string()}});
  const std::string sig = signature_b64("good", dir_ / "pkg");

  // A package offered over plain HTTP is refused before it is asked for.
  json platforms;
  // Points this platform's package at the plain HTTP listener.
  platforms[updater::platform_key()] = {{"url", server_->http_origin() + "/pkg"}, {"signature", sig}};
  server_->route({{"path", "/desktop/update/latest.json"}, {"json", {{"version", "1.0.71"}, {"platforms", platforms}}}});
  std::vector<DesktopUpdateProgress> progress;
  auto plain = install(progress);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "The update package URL must use a secure protocol like `https`.");

  // An HTTPS package address that redirects to plain HTTP is not followed.
  platforms[updater::platform_key()]["url"] = to_http;
  server_->route({{"path", "/desktop/update/latest.json"}, {"json", {{"version", "1.0.71"}, {"platforms", platforms}}}});
  auto redirected = install(progress);
  ASSERT_FALSE(redirected.ok());
  // The refusal comes from libcurl, with plain HTTP not allowed, and it names the HTTPS address
  // that was asked for.
  EXPECT_EQ(redirected.error(), "error sending request for url (" + to_http +
                                    "): Protocol \"http\" not supported or disabled in libcurl");

  // Nor is a manifest address that does.
  server_->route({{"path", "/desktop/update/latest.json"}, {"redirect", server_->http_origin() + "/desktop/update/latest.json"}});
  // A manifest redirect to plain HTTP is refused the same way and names the manifest's own
  // address.
  auto check = desktop_check_for_update(folder(), plugin_);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), "error sending request for url (" + manifest +
                               "): Protocol \"http\" not supported or disabled in libcurl");

  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(events_.empty());
  // Every request the server logged came to its HTTPS listener, so no redirect was followed to
  // plain HTTP.
  for (const auto& r : server_->requests()) EXPECT_EQ(r["listener"], "https") << r.dump();
}

TEST_F(UpdateCommands, ServerWithAnUntrustedCertificateIsRefused) {
  fs::create_directories(dir_ / "untrusted");
  // A second server whose HTTPS certificate is self-signed and trusted by nothing.
  testing::FakeOrvaneServer untrusted(dir_ / "untrusted", /*untrusted_cert=*/true);
  use_address(untrusted.https_origin());
  auto check = desktop_check_for_update(folder(), plugin_);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), "error sending request for url (" + untrusted.https_origin() +
                               "/desktop/update/latest.json): SSL certificate problem: self-signed certificate");
  std::vector<DesktopUpdateProgress> progress;
  // Install fetches the manifest first, so it fails with the same certificate error.
  auto inst = install(progress);
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error(), check.error());
  // The untrusted server logged no request, because the connection ends at the certificate check.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(UpdateCommands, PlainHttpAddressIsRefusedWithoutARequest) {
  use_address(server_->http_origin());
  std::vector<DesktopUpdateProgress> progress;
  auto check = desktop_check_for_update(folder(), plugin_);
  auto inst = install(progress);
  const char* text = "The configured updater endpoint must use a secure protocol like `https`.";
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), text);
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error(), text);
  // Neither command sent anything to the plain HTTP address.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(progress.empty());
}

TEST_F(UpdateCommands, SecondCheckAsksTheNewServer) {
  fs::create_directories(dir_ / "second");
  testing::FakeOrvaneServer other(dir_ / "second");
  offer("1.0.71", "sig");
  ASSERT_TRUE(desktop_check_for_update(folder(), plugin_).ok());
  // The next check reads the address from the config folder again.
  use_address(other.https_origin());
  auto second = desktop_check_for_update(folder(), plugin_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->has_value());  // the second server has nothing to offer
  // Each server got exactly one manifest request.
  EXPECT_EQ(other.requests("/desktop/update/latest.json").size(), 1u);
  EXPECT_EQ(server_->requests("/desktop/update/latest.json").size(), 1u);
}

TEST_F(UpdateCommands, InstallReportsEveryPieceThenInstallsTheVerifiedPackage) {
  offer("1.0.71", signature_b64("good", dir_ / "pkg"));
  // Chunks of 1000, 24 and 500 bytes, 150 ms apart, so each one arrives as its own progress
  // report; together they make the 1524-byte package.
  server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "pkg").string()}, {"chunks", {1000, 24, 500}},
                  {"chunk_delay_ms", 150}});
  std::vector<DesktopUpdateProgress> progress;
  auto r = install(progress);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> lines;
  for (auto& p : progress) lines.push_back(write_json(p));
  // downloaded is cumulative: 1000, then 1000 + 24 = 1024, then 1524. The installing report has no
  // total.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"stage":"downloading","downloaded":1000,"total":1524})",
                       R"({"stage":"downloading","downloaded":1024,"total":1524})",
                       R"({"stage":"downloading","downloaded":1524,"total":1524})",
                       R"({"stage":"installing","downloaded":0,"total":null})",
                   }));
  // The hooks run in this order, with the restart callback last.
  EXPECT_EQ(events_, (std::vector<std::string>{"before_exit", "launch", "exit", "restart"}));
  EXPECT_EQ(launched_bytes_, slurp(dir_ / "pkg"));
  // --passive comes before the plugin's client_args.
  EXPECT_EQ(launched_args_, (std::vector<std::string>{"--passive", "--from-test"}));
  // The launched file is readable, writable and executable by its owner only.
  EXPECT_EQ(fs::status(launched_program_).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove(launched_program_);
  // The package is fetched once, and it is asked for as a byte stream.
  auto pkg_reqs = server_->requests("/pkg");
  ASSERT_EQ(pkg_reqs.size(), 1u);
  bool octet = false;
  for (auto& h : pkg_reqs[0]["headers"])
    if (h[0] == "Accept" && h[1] == "application/octet-stream") octet = true;
  EXPECT_TRUE(octet);
}

TEST_F(UpdateCommands, WithoutContentLengthTotalIsNull) {
  offer("1.0.71", signature_b64("good", dir_ / "pkg"));
  // Sent without a Content-Length header, so the total is unknown throughout.
  server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "pkg").string()}, {"chunks", {700, 824}},
                  {"chunk_delay_ms", 150}, {"content_length", false}});
  std::vector<DesktopUpdateProgress> progress;
  ASSERT_TRUE(install(progress).ok());
  // At least one download report plus the installing report, so the index size − 2 is within
  // range.
  ASSERT_GE(progress.size(), 2u);
  for (auto& p : progress) EXPECT_FALSE(p.total.has_value()) << write_json(p);
  // The last download report, just before installing, has counted all 1524 bytes.
  EXPECT_EQ(progress[progress.size() - 2].downloaded, 1524u);
}

TEST_F(UpdateCommands, EverySignatureFormGetsItsRefusal) {
  server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "pkg").string()}});
  // The good signature file, decoded so its lines can be split and edited.
  const std::string good = unbase64(signature_b64("good", dir_ / "pkg"));
  std::vector<std::string> lines;
  // Each getline reads into a new last element; the read that ends the loop leaves one empty
  // element, which is dropped below.
  for (std::istringstream in(good); std::getline(in, lines.emplace_back());) {
  }
  lines.pop_back();
  // A minisign signature file has four lines: untrusted comment, signature, trusted comment and
  // global signature.
  ASSERT_EQ(lines.size(), 4u) << good;
  // Joins the lines, each ending in a newline, and encodes the file the way a manifest carries it.
  auto file_of = [](std::vector<std::string> l) {
    std::string text;
    for (const auto& line : l) text += line + "\n";
    return base64_encode(text);
  };
  // A copy of the good file with one line replaced.
  auto with = [&](size_t index, std::string line) {
    auto l = lines;
    l[index] = std::move(line);
    return file_of(l);
  };
  std::string sig_bytes = unbase64(lines[1]);
  std::string other_algorithm = sig_bytes;
  // Changing the second byte of the algorithm id makes the algorithm unknown while the length
  // stays right.
  other_algorithm[1] = 'x';
  const struct {
    const char* name;
    std::string signature;
    std::string refusal;
  } cases[] = {
      {"not Base64 of a signature file", "bm90IGEgc2lnbmF0dXJl", "invalid update signature: not a minisign signature"},
      {"empty", "", "invalid update signature: not a minisign signature"},
      {"without its trusted comment lines", file_of({lines[0], lines[1]}),
       "invalid update signature: not a minisign signature"},
      {"a line too many", file_of({lines[0], lines[1], lines[2], lines[3], lines[3]}),
       "invalid update signature: not a minisign signature"},
      {"no untrusted comment", with(0, "comment: x"), "invalid update signature: not a minisign signature"},
      {"signature line cut short", with(1, lines[1].substr(0, 40)), "invalid update signature: not a minisign signature"},
      {"unsupported algorithm", with(1, base64_encode(other_algorithm)),
       "invalid update signature: unsupported signature algorithm"},
      {"trusted comment line without its prefix", with(2, "comment: " + lines[2]),
       "invalid update signature: missing trusted comment"},
      {"global signature cut short", with(3, lines[3].substr(0, 40)),
       "invalid update signature: malformed trusted comment signature"},
      {"trusted comment edited", with(2, lines[2] + " edited"), "update signature's trusted comment does not match"},
      {"made with another key", signature_b64("other", dir_ / "pkg"),
       "update signature was made with another key than the configured one"},
  };
  // Each case replaces the offered manifest; it must be refused with exactly its text and run none
  // of the hooks.
  for (const auto& c : cases) {
    offer("1.0.71", c.signature);
    std::vector<DesktopUpdateProgress> progress;
    events_.clear();
    auto r = install(progress);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.refusal) << c.name;
    EXPECT_TRUE(events_.empty()) << c.name;
  }
}

TEST_F(UpdateCommands, RefusedPackagesStartNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;  // prefix of the rejection
    // Whether the last progress report is the installing stage, that is, whether the download
    // finished before the refusal.
    bool installing_event;
  };
  std::string tampered = slurp(dir_ / "pkg");
  // One byte of the package changes after signing, so the good signature no longer matches it.
  tampered[40] ^= 1;
  put(dir_ / "tampered", tampered);
  // A text file that is validly signed but is no installer.
  put(dir_ / "notes.txt", "plain text is no installer\n");
  // Routes carry over from case to case, so each arrange replaces the routes its own case relies
  // on.
  const Case cases[] = {
      {"status 404", [&] { offer("1.0.71", signature_b64("good", dir_ / "pkg"), "/missing"); },
       "Download request failed with status: 404 Not Found", false},
      {"other key",
       [&] {
         offer("1.0.71", signature_b64("other", dir_ / "pkg"));
         server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "pkg").string()}});
       },
       "update signature was made with another key", true},
      {"tampered after signing",
       [&] {
         offer("1.0.71", signature_b64("good", dir_ / "pkg"));
         server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "tampered").string()}});
       },
       "update signature does not match the package", true},
      {"signature of the wrong form",
       [&] {
         offer("1.0.71", "bm90IGEgc2lnbmF0dXJl");
         server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "pkg").string()}});
       },
       "invalid update signature", true},
      {"truncated download",
       [&] {
         offer("1.0.71", signature_b64("good", dir_ / "pkg"));
         server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "pkg").string()}, {"truncate", 600}});
       },
       "error sending request", false},
      {"signed but not an installer",
       [&] {
         offer("1.0.71", signature_b64("good", dir_ / "notes.txt"));
         server_->route({{"path", "/pkg"}, {"body_file", (dir_ / "notes.txt").string()}});
       },
       "the update package is not a Linux installer", true},
      {"no update any more", [&] { server_->route({{"path", "/desktop/update/latest.json"}, {"status", 204}}); },
       "Обновление уже неактуально.", false},
  };
  for (const auto& c : cases) {
    events_.clear();
    c.arrange();
    std::vector<DesktopUpdateProgress> progress;
    auto r = install(progress);
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind at position 0 matches only a prefix.
    EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << c.name << ": " << r.error();
    EXPECT_TRUE(events_.empty()) << c.name;
    // Signature, key and installer checks refuse after the installing report. A failed or
    // cut-short download, and a manifest answering 204, refuse before it.
    bool installing = !progress.empty() && progress.back().stage == "installing";
    EXPECT_EQ(installing, c.installing_event) << c.name;
    // Nothing of an error page counts as the package's progress.
    if (c.expected.rfind("Download request failed", 0) == 0 || c.expected.rfind("Обновление", 0) == 0) {
      EXPECT_TRUE(progress.empty()) << c.name;
    }
  }
}


TEST_F(UpdateCommands, AFailedDownloadNamesItsStatusByTheRegistrysPhrase) {
  struct Case {
    int status;
    const char* server_reason;  // what the server's status line says; the client never repeats it
    const char* text;
  };
  const Case cases[] = {
      {402, "Pay Up", "Download request failed with status: 402 Payment Required"},
      {413, nullptr, "Download request failed with status: 413 Content Too Large"},
      {511, nullptr, "Download request failed with status: 511 Network Authentication Required"},
      {418, "I'm a teapot", "Download request failed with status: 418"},
      {599, "Odd", "Download request failed with status: 599"},
  };
  // One valid offer throughout; only the package route changes per case.
  offer("1.0.71", signature_b64("good", dir_ / "pkg"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    json route = {{"path", "/pkg"}, {"status", c.status}, {"body", "refused"}};
    // The reason is set only where one is given; the expected text never depends on it.
    if (c.server_reason) route["reason"] = c.server_reason;
    server_->route(route);
    std::vector<DesktopUpdateProgress> progress;
    auto r = install(progress);
    ASSERT_FALSE(r.ok());
    // Registered codes get the registry's phrase, and 418 and 599 get the code alone, whatever the
    // server's status line said.
    EXPECT_EQ(r.error(), c.text);
    // The error body does not count as download progress.
    EXPECT_TRUE(progress.empty());
  }
}

// Every code of the IANA HTTP status code registry with its phrase; the codes the registry only
// reserves (306, 418) and every code it lacks give the code alone.
TEST(HttpStatusText, EveryRegisteredCodeCarriesItsPhrase) {
  const std::map<long, std::string> registry = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"},
      {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  std::vector<std::string> wrong;  // one line per code whose text is not the registry's
  for (long code = 0; code <= 1000; ++code) {
    const auto it = registry.find(code);
    // For example, 404 must give "404 Not Found", and 418 or 999 must give only the number.
    const std::string want = it == registry.end() ? std::to_string(code) : std::to_string(code) + " " + it->second;
    if (const std::string got = updater::http_status_text(code); got != want) {
      wrong.push_back("\"" + got + "\" instead of \"" + want + "\"");
    }
  }
  // Comparing with an empty list prints every wrong code in one failure.
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrix
