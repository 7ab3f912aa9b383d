#include "server/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "build_settings.h"
#include "test_support.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::read_file;
using testing::saved_bytes;
using testing::TempDir;
using testing::write_file;

// What a file of the store holds: its bytes, "<absent>", or "<folder>".
std::string state_of(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return "<absent>";
  if (status.type() == fs::file_type::directory) return "<folder>";
  if (status.type() == fs::file_type::symlink) return "<link>";
  return read_file(path);
}

struct StoreFiles {
  fs::path folder;
  fs::path json() const { return folder / "server.json"; }
  fs::path bak() const { return folder / "server.json.bak"; }
  fs::path tmp() const { return folder / "server.json.tmp"; }
};

TEST(ServerStore, PathsFollowTheConfigFolder) {
  EXPECT_EQ(server_config_path(std::nullopt), std::nullopt);
  EXPECT_EQ(server_config_path(fs::path("/cfg/com.tavrix.desktop")), fs::path("/cfg/com.tavrix.desktop/server.json"));
}

TEST(ServerStore, SavedFileIsExactlyTheTwoSpaceForm) {
  TempDir dir;
  StoreFiles f{dir.path() / "roaming" / "com.tavrix.desktop"};  // neither folder exists yet
  ASSERT_TRUE(save_server_base_url(f.folder, "https://example.test:8443").ok());
  EXPECT_EQ(read_file(f.json()), "{\n  \"baseUrl\": \"https://example.test:8443\"\n}");
  EXPECT_EQ(read_file(f.bak()), read_file(f.json()));
  EXPECT_EQ(state_of(f.tmp()), "<absent>");
  EXPECT_EQ(load_server_base_url(f.folder), "https://example.test:8443");

  // A second save replaces both, and leaves no temporary file behind.
  ASSERT_TRUE(save_server_base_url(f.folder, "http://[2001:db8::1]:8080").ok());
  EXPECT_EQ(read_file(f.json()), saved_bytes("http://[2001:db8::1]:8080"));
  EXPECT_EQ(read_file(f.bak()), saved_bytes("http://[2001:db8::1]:8080"));
  EXPECT_EQ(state_of(f.tmp()), "<absent>");
}

TEST(ServerStore, SavedContentsEscapeLikeJson) {
  EXPECT_EQ(*saved_server_file_contents("a\"b\\c/д"), "{\n  \"baseUrl\": \"a\\\"b\\\\c/д\"\n}");
  EXPECT_EQ(saved_server_file_contents("\xff").error(), "Не удалось подготовить настройки сервера.");
}

TEST(ServerStore, NoFolderMeansDefaultAndNoSave) {
  EXPECT_EQ(load_server_base_url(std::nullopt), build::kDefaultServerBaseUrl);
  EXPECT_EQ(save_server_base_url(std::nullopt, "https://example.test").error(),
            "Не удалось определить папку настроек приложения.");
}

// Each failing step, provoked on a real folder, with what the three files hold afterwards and which
// address is in effect. Before each save, server.json holds "old" and the backup "older".
const std::string kOld = "https://old.test";
const std::string kOlder = "https://older.test";
const std::string kNew = "https://new.test";
enum class Was { Old, Older, New, Absent, Folder, Link };
struct FailedSave {
  const char* name;
  std::function<bool(const StoreFiles&)> arrange;  // false: the file system cannot do it here
  std::string address;
  std::string message;
  Was json, bak, tmp;
  std::string in_effect;
  bool needs_append_only = false;
};

void expect_failed_save(const FailedSave& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  StoreFiles f{dir.path() / "com.tavrix.desktop"};
  fs::create_directory(f.folder);
  write_file(f.json(), saved_bytes(kOld));
  write_file(f.bak(), saved_bytes(kOlder));
  if (!c.arrange(f)) {
    ASSERT_TRUE(c.needs_append_only) << "arranging failed";
    GTEST_SKIP() << "the file system of " << dir.path() << " cannot make a folder append-only "
                 << "(it needs root and a file system such as ext4): " << c.name;
  }
  auto saved = save_server_base_url(f.folder, c.address);
  if (c.needs_append_only) testing::set_append_only(f.folder, false);

  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), c.message);
  auto expect = [&](Was was) {
    switch (was) {
      case Was::Old: return saved_bytes(kOld);
      case Was::Older: return saved_bytes(kOlder);
      case Was::New: return saved_bytes(kNew);
      case Was::Absent: return std::string("<absent>");
      case Was::Folder: return std::string("<folder>");
      case Was::Link: return std::string("<link>");
    }
    return std::string("?");
  };
  if (fs::is_regular_file(f.folder)) {
    EXPECT_EQ(read_file(f.folder), "not a folder");
  } else {
    EXPECT_EQ(state_of(f.json()), expect(c.json));
    EXPECT_EQ(state_of(f.bak()), expect(c.bak));
    EXPECT_EQ(state_of(f.tmp()), expect(c.tmp));
  }
  EXPECT_EQ(load_server_base_url(f.folder), c.in_effect);
}

TEST(ServerStore, FailedSaveLeavesTheFilesAsDocumented) {
  const FailedSave cases[] = {
      {"folder cannot be created (a file stands where it should be)",
       [](const StoreFiles& f) {
         fs::remove_all(f.folder);
         write_file(f.folder, "not a folder");
         return true;
       },
       kNew, "Не удалось создать папку настроек приложения.", Was::Absent, Was::Absent, Was::Absent,
       build::kDefaultServerBaseUrl},
      {"address that cannot be serialised", [](const StoreFiles&) { return true; }, "https://bad\xff.test",
       "Не удалось подготовить настройки сервера.", Was::Old, Was::Older, Was::Absent, kOld},
      {"temporary file cannot be opened (a folder stands there)",
       [](const StoreFiles& f) { return fs::create_directory(f.tmp()); }, kNew,
       "Не удалось открыть файл настроек для записи.", Was::Old, Was::Older, Was::Folder, kOld},
      {"temporary file cannot take the bytes (it leads to a full device)",
       [](const StoreFiles& f) {
         fs::create_symlink("/dev/full", f.tmp());
         return true;
       },
       kNew, "Не удалось надежно сохранить настройки сервера.", Was::Old, Was::Older, Was::Link, kOld},
      {"server.json cannot be deleted (it is a folder)",
       [](const StoreFiles& f) {
         fs::remove(f.json());
         fs::create_directory(f.json());
         write_file(f.json() / "inside", "x");
         return true;
       },
       kNew, "Не удалось обновить сохраненный адрес сервера.", Was::Folder, Was::Older, Was::New, kOlder},
      {"backup cannot be written (a folder stands there)",
       [](const StoreFiles& f) {
         fs::remove(f.bak());
         fs::create_directory(f.bak());
         write_file(f.bak() / "inside", "x");
         return true;
       },
       kNew, "Не удалось создать резервную копию настроек сервера.", Was::New, Was::Folder, Was::Absent, kNew},
  };
  for (const auto& c : cases) expect_failed_save(c);
}

// The two failures below need a folder in which nothing can be deleted or renamed away: an
// append-only folder. A file system that has no such attribute reports the test as skipped.
TEST(ServerStore, FailedDeleteInAnAppendOnlyFolderKeepsTheBackupCopy) {
  expect_failed_save({"server.json cannot be deleted (append-only folder), after the backup copy",
                      [](const StoreFiles& f) { return testing::set_append_only(f.folder, true); }, kNew,
                      "Не удалось обновить сохраненный адрес сервера.", Was::Old, Was::Old, Was::New, kOld, true});
}

TEST(ServerStore, FailedRenameInAnAppendOnlyFolderLeavesTheBackupInEffect) {
  expect_failed_save({"temporary file cannot be renamed (append-only folder, no server.json yet)",
                      [](const StoreFiles& f) {
                        fs::remove(f.json());
                        return testing::set_append_only(f.folder, true);
                      },
                      kNew, "Не удалось завершить сохранение адреса сервера.", Was::Absent, Was::Older, Was::New,
                      kOlder, true});
}

TEST(ServerStore, UnusableFileCopiedOverAGoodBackupWhenTheSaveThenFails) {
  TempDir dir;
  StoreFiles f{dir.path()};
  write_file(f.json(), "{\"baseUrl\": null}");
  write_file(f.bak(), saved_bytes("https://backup.test"));
  ASSERT_EQ(load_server_base_url(f.folder), "https://backup.test");
  if (!testing::set_append_only(f.folder, true)) GTEST_SKIP() << "no append-only attribute on this file system";
  auto saved = save_server_base_url(f.folder, "https://new.test");
  testing::set_append_only(f.folder, false);
  EXPECT_EQ(saved.error(), "Не удалось обновить сохраненный адрес сервера.");
  EXPECT_EQ(read_file(f.bak()), "{\"baseUrl\": null}");
  EXPECT_EQ(load_server_base_url(f.folder), build::kDefaultServerBaseUrl);
}

TEST(ServerStore, LoaderTakesTheFirstUsableFile) {
  const std::string kBackup = saved_bytes("http://backup.test:8080");
  const std::string kFromBackup = "http://backup.test:8080";
  struct Case {
    const char* name;
    std::optional<std::string> json;  // none: no server.json
    std::optional<std::string> bak;
    std::string in_effect;
  };
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, build::kDefaultServerBaseUrl},
      {"loose address with an extra member",
       R"({"theme": {"x": [1, 2]}, "baseUrl": "HTTPS://Example.TEST:443/app/?x=1#top/"})", kBackup,
       "https://example.test"},
      {"address typed without a scheme", R"({"baseUrl": "example.test:8443/path"})", kBackup,
       "https://example.test:8443"},
      {"array form", R"(["http://example.test:81"])", kBackup, "http://example.test:81"},
      {"surrounding JSON white space", "\r\n\t {\"baseUrl\": \"https://example.test\"} \n", kBackup,
       "https://example.test"},
      {"repeated key only inside another member",
       R"({"x": {"baseUrl": 1, "baseUrl": 2}, "baseUrl": "https://example.test"})", kBackup, "https://example.test"},
      {"byte-order mark", "\xEF\xBB\xBF{\"baseUrl\": \"https://example.test\"}", kBackup, kFromBackup},
      {"text after the value", "{\"baseUrl\": \"https://example.test\"} x", kBackup, kFromBackup},
      {"second value after the first", "{\"baseUrl\": \"https://example.test\"}{}", kBackup, kFromBackup},
      {"two baseUrl members", R"({"baseUrl": "https://a.test", "baseUrl": "https://b.test"})", kBackup, kFromBackup},
      {"baseUrl null", R"({"baseUrl": null})", kBackup, kFromBackup},
      {"baseUrl a number", R"({"baseUrl": 8080})", kBackup, kFromBackup},
      {"baseUrl missing", R"({"base_url": "https://example.test"})", kBackup, kFromBackup},
      {"other scheme", R"({"baseUrl": "ftp://example.test"})", kBackup, kFromBackup},
      {"address with a login", R"({"baseUrl": "https://user@example.test"})", kBackup, kFromBackup},
      {"empty address", R"({"baseUrl": "  "})", kBackup, kFromBackup},
      {"array of two", R"(["https://a.test", "https://b.test"])", kBackup, kFromBackup},
      {"empty array", "[]", kBackup, kFromBackup},
      {"bare string", R"("https://example.test")", kBackup, kFromBackup},
      {"not UTF-8", "{\"baseUrl\": \"https://example.test/\xC3\"}", kBackup, kFromBackup},
      {"empty file", "", kBackup, kFromBackup},
      {"truncated JSON", "{\"baseUrl\": \"https://example.test\"", kBackup, kFromBackup},
      {"NUL and text after the value", "{\"baseUrl\": \"https://192.0.2.30\"}\0tail"s, kBackup, kFromBackup},
      {"NUL alone after the value", "{\"baseUrl\": \"https://192.0.2.30\"}\0"s, kBackup, kFromBackup},
      {"NUL before the value", "\0{\"baseUrl\": \"https://192.0.2.30\"}"s, kBackup, kFromBackup},
      {"NUL after the array form", "[\"https://192.0.2.30\"]\n\0"s, kBackup, kFromBackup},
      {"text after the array form", "[\"https://192.0.2.30\"] ]", kBackup, kFromBackup},
      {"number beyond any double in another member", R"({"n": 1e400, "baseUrl": "https://192.0.2.30"})",
       kBackup, "https://192.0.2.30"},
      {"numbers of every form", R"({"n": [-0, 0.5, -12.25e+3, 1E-400, 123456789012345678901234567890])"
       R"(, "baseUrl": "https://192.0.2.30"})", kBackup, "https://192.0.2.30"},
      {"lone surrogate escapes in another member",
       R"({"s": "\ud800", "t": ["\udc00x", "\ud800\u0041"], "\ud800": 1, "baseUrl": "https://192.0.2.30"})",
       kBackup, "https://192.0.2.30"},
      {"every escape in another member", R"({"s": "\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00", "baseUrl": "https://192.0.2.30"})",
       kBackup, "https://192.0.2.30"},
      {"deep nesting in another member",
       "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"baseUrl\": \"https://192.0.2.30\"}",
       kBackup, "https://192.0.2.30"},
      {"empty containers and literals in another member",
       R"({"x": {"a": [], "b": {}, "c": [true, false, null, {"d": [{}]}]}, "baseUrl": "https://192.0.2.30"})",
       kBackup, "https://192.0.2.30"},
      {"escaped key and address", R"({"base\u0055rl": "https:\/\/192.0.2.30"})", kBackup, "https://192.0.2.30"},
      {"address with a surrogate pair", R"({"baseUrl": "https://192.0.2.30/\ud83d\ude00"})", kBackup,
       "https://192.0.2.30"},
      {"address with a lone surrogate", R"({"baseUrl": "https://192.0.2.30/\ud800"})", kBackup, kFromBackup},
      {"unclosed nesting in another member", R"({"x": [[1], "baseUrl": "https://192.0.2.30"})", kBackup, kFromBackup},
      {"trailing comma in another member", R"({"x": [1,], "baseUrl": "https://192.0.2.30"})", kBackup, kFromBackup},
      {"trailing comma in the object", R"({"baseUrl": "https://192.0.2.30",})", kBackup, kFromBackup},
      {"leading zero in another member", R"({"x": 01, "baseUrl": "https://192.0.2.30"})", kBackup, kFromBackup},
      {"bare fraction point in another member", R"({"x": 1., "baseUrl": "https://192.0.2.30"})", kBackup, kFromBackup},
      {"exponent without digits in another member", R"({"x": 1e+, "baseUrl": "https://192.0.2.30"})", kBackup,
       kFromBackup},
      {"plus sign in another member", R"({"x": +1, "baseUrl": "https://192.0.2.30"})", kBackup, kFromBackup},
      {"misspelt literal in another member", R"({"x": tru, "baseUrl": "https://192.0.2.30"})", kBackup, kFromBackup},
      {"unknown escape in another member", R"({"x": "\q", "baseUrl": "https://192.0.2.30"})", kBackup, kFromBackup},
      {"short unicode escape in another member", R"({"x": "\u12G4", "baseUrl": "https://192.0.2.30"})", kBackup,
       kFromBackup},
      {"raw control character in another member", "{\"x\": \"a\x01\", \"baseUrl\": \"https://192.0.2.30\"}", kBackup,
       kFromBackup},
      {"member without a value", R"({"x", "baseUrl": "https://192.0.2.30"})", kBackup, kFromBackup},
      {"single-quoted string in another member", R"({"x": 'a', "baseUrl": "https://192.0.2.30"})", kBackup,
       kFromBackup},
      {"not UTF-8 outside the strings", "{\"baseUrl\": \"https://192.0.2.30\"} \xFF", kBackup, kFromBackup},
      {"baseUrl an object", R"({"baseUrl": {"href": "https://192.0.2.30"}})", kBackup, kFromBackup},
      {"second baseUrl not a string", R"({"baseUrl": "https://192.0.2.30", "baseUrl": 1})", kBackup, kFromBackup},
      {"unusable server.json, backup with a NUL after the value", "[1]",
       "{\"baseUrl\": \"https://192.0.2.30\"}\0"s, build::kDefaultServerBaseUrl},
      {"no server.json, usable backup", std::nullopt, kBackup, kFromBackup},
      {"both unusable", R"({"baseUrl": null})", "[1]", build::kDefaultServerBaseUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StoreFiles f{dir.path()};
    if (c.json) write_file(f.json(), *c.json);
    if (c.bak) write_file(f.bak(), *c.bak);
    EXPECT_EQ(load_server_base_url(f.folder), c.in_effect);
    // Loading never writes.
    EXPECT_EQ(state_of(f.json()), c.json.value_or("<absent>"));
    EXPECT_EQ(state_of(f.bak()), c.bak.value_or("<absent>"));
    EXPECT_EQ(state_of(f.tmp()), "<absent>");
  }
}

TEST(ServerStore, LoaderSkipsFilesThatCannotBeRead) {
  TempDir dir;
  StoreFiles f{dir.path()};
  fs::create_directory(f.json());
  write_file(f.bak(), saved_bytes("https://backup.test"));
  EXPECT_EQ(load_server_base_url(f.folder), "https://backup.test");
  fs::remove(f.bak());
  fs::create_symlink(dir.path() / "nowhere", f.bak());
  EXPECT_EQ(load_server_base_url(f.folder), build::kDefaultServerBaseUrl);
}

TEST(ServerStore, EveryLoadReadsTheFilesAgain) {
  TempDir dir;
  StoreFiles f{dir.path()};
  write_file(f.json(), saved_bytes("https://first.test"));
  EXPECT_EQ(load_server_base_url(f.folder), "https://first.test");
  write_file(f.json(), saved_bytes("https://second.test"));  // a hand edit
  EXPECT_EQ(load_server_base_url(f.folder), "https://second.test");
}

}  // namespace
}  // namespace tavrix
