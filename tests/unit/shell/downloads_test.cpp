/*
 * Unit tests for the shell's downloads code, covering how names are cleaned and split, how a free
 * numbered target is picked, how the Downloads folder is found, and how payloads are saved. They
 * also cover finding a downloaded file again, opening the folder, and moving a finished download
 * out of its private workspace. FakeSystem gives the code a DownloadsSystem whose program runs,
 * file showing, folder opening and clock are lambdas answering from test-set values and recording
 * calls, so nothing real is launched. Files are made in TempDir folders that are removed on
 * destruction. Listing-fault tests must call stop_failing_listings before any later listing.
 */
#include "shell/core/downloads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "base/base64.h"
#include "unit/shell/listing_faults.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using Opt = std::optional<std::string>;

// Owns a fresh folder made by mkdtemp and deletes it with everything in it when the object goes
// out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing X's in place, so the pattern must be a writable copy, and
    // pattern.data() gives that buffer.
    std::string pattern = (fs::temp_directory_path() / "tavrix-downloads-XXXXXX").string();
    path_ = fs::path(::mkdtemp(pattern.data()));
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload is used so a failing cleanup is reported into ec instead of throwing
    // from a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The default content "x" makes an entry exist with a non-empty body when the bytes do not matter.
void write_file(const fs::path& path, const std::string& bytes = "x") {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reading in binary mode keeps NUL and CR bytes, which several expectations compare byte for
  // byte.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares two byte strings that may be megabytes long: a failure names the sizes and the first
// offset where they differ with the bytes around it, never the whole texts.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  // Scans to the first differing offset within the shorter length; for "abc" against "abd" it
  // stops at 2.
  const std::size_t common = std::min(got.size(), want.size());
  std::size_t at = 0;
  while (at < common && got[at] == want[at]) ++at;
  // Success needs both the whole common part to match and equal sizes, so "ab" against "abc" fails
  // at offset 2.
  if (at == common && got.size() == want.size()) return ::testing::AssertionSuccess();
  // Prints up to 16 bytes from the difference as hex pairs, for example byte 0x1b as "1b ", or
  // "(its end)" when that string ends exactly at the offset.
  auto around = [at](const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = at; i < std::min(bytes.size(), at + 16); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      hex += {digits[b >> 4], digits[b & 15], ' '};
    }
    return hex.empty() ? std::string("(its end) ") : hex;
  };
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                       << ", first difference at offset " << at << ": got " << around(got)
                                       << "where " << around(want) << "was wanted";
}

// Counts only the direct entries of the folder, without recursing, so tests can prove nothing
// extra was created.
std::size_t entry_count(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A system whose only Downloads folder is <home>/Downloads and whose programs answer what the test
// says; records what was shown or opened.
struct FakeSystem {
  // home must stay declared before downloads, because downloads is initialised from home.path() in
  // member order.
  TempDir home;
  fs::path downloads = home.path() / "Downloads";
  // A command line missing from this map makes run_program answer nullopt, as if the program were
  // absent or failed.
  std::map<std::string, std::string> program_answers;  // argv joined by " " → output
  std::vector<fs::path> shown, opened;
  // Setting this to false makes show_file report failure, which drives the fall-back to
  // open_folder.
  bool file_manager = true;
  DownloadsSystem system;

  FakeSystem() {
    fs::create_directories(downloads);
    // Only HOME is set, so candidates built from other variables appear only in tests that push
    // them.
    system.environment = {{"HOME", home.path().string()}};
    system.run_program = [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      std::string key;
      for (const auto& a : argv) key += (key.empty() ? "" : " ") + a;
      auto it = program_answers.find(key);
      if (it == program_answers.end()) return nullopt;
      return it->second;
    };
    system.show_file = [this](const fs::path& p) {
      if (!file_manager) return false;
      shown.push_back(p);
      return true;
    };
    system.open_folder = [this](const fs::path& p) -> Result<void> {
      opened.push_back(p);
      return ok_result();
    };
    // A fixed clock keeps time-stamped fall-back names predictable.
    system.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  }
};

// Only the nine listed characters are removed; spaces, tabs, dots, control bytes and non-ASCII
// text pass through, so "../../etc/passwd" loses just its slashes.
TEST(SanitizeFileName, RemovesTheNineCharactersOnly) {
  EXPECT_EQ(sanitize_file_name("a\"b*c/d:e<f>g?h\\i|j"), "abcdefghij");
  EXPECT_EQ(sanitize_file_name(" .. \t\x01 Ж "), " .. \t\x01 Ж ");
  EXPECT_EQ(sanitize_file_name("../../etc/passwd"), "....etcpasswd");
}

TEST(SplitFileName, StemAndExtensionText) {
  struct Case { std::string name; Opt stem; std::string ext; };
  // The split is at the last dot and the extension text keeps that dot; a name whose only dot is
  // its first character is all stem. ".", ".." and "" have no stem. In "..x" the last dot is at
  // index 1, leaving stem ".".
  const Case cases[] = {
      {"report.pdf", Opt("report"), ".pdf"},
      {"archive.tar.gz", Opt("archive.tar"), ".gz"},
      {".env", Opt(".env"), ""},
      {"name.", Opt("name"), "."},
      {"README", Opt("README"), ""},
      {"..x", Opt("."), ".x"},
      {".", nullopt, ""},
      {"..", nullopt, ""},
      {"", nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto parts = split_file_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension_text, c.ext) << c.name;
  }
}

TEST(DownloadFileName, TrimsCleansAndFallsBack) {
  struct Case { Opt given; std::string name; };
  // Cleaning runs before trimming, so "| a.txt" becomes " a.txt" and then "a.txt". A name that
  // ends up empty, including "***", falls back to download.bin.
  const Case cases[] = {
      {nullopt, "download.bin"},
      {Opt(""), "download.bin"},
      {Opt(" \t "), "download.bin"},
      {Opt("***"), "download.bin"},
      {Opt("  report.pdf  "), "report.pdf"},
      {Opt("a/b:c.txt"), "abc.txt"},
      {Opt("  :report.pdf?  "), "report.pdf"},
      {Opt("| a.txt"), "a.txt"},
      {Opt("..\\..\\x"), "....x"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.given), c.name) << c.given.value_or("(none)");
}

// What a server names an attachment reaches the folder without its control characters; every
// other character, and the save rules' cleaning and trimming, as for a page's save.
TEST(WebDownloadFileName, ControlCharactersBecomeUnderscores) {
  struct Case { Opt suggested; std::string name; };
  // Tab and newline at the ends are trimmed rather than replaced, as "padded.txt" shows. Inside
  // the name, each C0 control, DEL and each two-byte C1 control becomes one underscore, so the
  // four C1 bytes give two. U+202E is not a control character and is kept.
  const Case cases[] = {
      {Opt("esc\x1bname.txt"), "esc_name.txt"},
      {Opt("line\nbreak.txt"), "line_break.txt"},
      {Opt("cr\rname.txt"), "cr_name.txt"},
      {Opt("tab\tname.txt"), "tab_name.txt"},
      {Opt(std::string("nul\0name.txt", 12)), "nul_name.txt"},
      {Opt("a\x1b[31mred\nline.txt"), "a_[31mred_line.txt"},
      {Opt("del\x7f.txt"), "del_.txt"},
      {Opt("c1\xc2\x85\xc2\x9f.txt"), "c1__.txt"},
      {Opt("\tpadded.txt\n"), "padded.txt"},
      {Opt("a/b:c\x01.txt"), "abc_.txt"},
      {Opt("evil\u202etxt.exe"), "evil\u202etxt.exe"},
      {Opt("Отчёт №1.pdf"), "Отчёт №1.pdf"},
      {nullopt, "download.bin"},
  };
  // The failure message prints the expected name, since the given one may hold invisible bytes.
  for (const auto& c : cases) EXPECT_EQ(web_download_file_name(c.suggested), c.name) << c.name;
}

TEST(FreeDownloadTarget, NumbersBeforeTheLastDot) {
  TempDir dir;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case { std::string name; std::vector<std::string> existing; std::string want; };
  // " (n)" goes before the last dot, or at the end when there is no extension. The lowest free n
  // is used, so "plain (2)" fills the gap below an existing "plain (3)".
  const Case cases[] = {
      {"a.txt", {}, "a.txt"},
      {"a.txt", {"a.txt"}, "a (1).txt"},
      {"a.txt", {"a.txt", "a (1).txt"}, "a (2).txt"},
      {"x.tar.gz", {"x.tar.gz"}, "x.tar (1).gz"},
      {".env", {".env"}, ".env (1)"},
      {"end.", {"end."}, "end (1)."},
      {"plain", {"plain", "plain (1)", "plain (3)"}, "plain (2)"},
  };
  for (const auto& c : cases) {
    // Each case gets its own subfolder, for example "case-a.txt1", so the files made for one case
    // never count as taken in another.
    const fs::path folder = dir.path() / ("case-" + c.name + std::to_string(c.existing.size()));
    fs::create_directories(folder);
    for (const auto& e : c.existing) write_file(folder / e);
    EXPECT_EQ(free_download_target(folder, c.name, now), folder / c.want) << c.name;
  }
  // "." and ".." name the folder itself and its parent: taken, and without a stem.
  EXPECT_EQ(free_download_target(dir.path(), ".", now), dir.path() / "download (1)");
  EXPECT_EQ(free_download_target(dir.path(), "..", now), dir.path() / "download (1)");
}

TEST(FreeDownloadTarget, DanglingLinkCountsAsTaken) {
  TempDir dir;
  // The dangling link must count as taken, which needs the check to see the link itself rather
  // than its missing target; otherwise "a.txt" would be answered.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "a.txt");
  EXPECT_EQ(free_download_target(dir.path(), "a.txt", std::chrono::system_clock::now()), dir.path() / "a (1).txt");
}

TEST(FreeDownloadTarget, AfterAllNineHundredNinetyNineTheTimeStamp) {
  TempDir dir;
  write_file(dir.path() / "f.log");
  // Fills every numbered name from 1 to 999, so the time-stamp fall-back is the only choice left.
  for (int n = 1; n <= 999; ++n) write_file(dir.path() / ("f (" + std::to_string(n) + ").log"));
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000123));
  // The stamp is whole seconds joined by "-" before the extension: 1700000123 gives
  // "f-1700000123.log".
  EXPECT_EQ(free_download_target(dir.path(), "f.log", now), dir.path() / "f-1700000123.log");
  const auto before_1970 = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  // A clock before the epoch gives stamp 0, not a negative number.
  EXPECT_EQ(free_download_target(dir.path(), "f.log", before_1970), dir.path() / "f-0.log");
  fs::remove(dir.path() / "f (998).log");
  // Numbered names are tried again on every call, so a freed "f (998).log" wins over the time
  // stamp.
  EXPECT_EQ(free_download_target(dir.path(), "f.log", now), dir.path() / "f (998).log");
}

TEST(ExpandEnvironmentReferences, InEnvironmentOrderOnThePreviousResult) {
  // Each variable is substituted in environment order over the text left by the earlier ones, and
  // names must match case exactly. With order USERPROFILE, A, B, "%A%" turns into "%B%" and then
  // into "b". With B listed before A, the "%B%" that A produces is never revisited.
  const Environment env = {{"USERPROFILE", "/home/u"}, {"A", "%B%"}, {"B", "b"}};
  EXPECT_EQ(expand_environment_references("%USERPROFILE%\\Downloads", env), "/home/u\\Downloads");
  EXPECT_EQ(expand_environment_references("%A%", env), "b");  // A's value is expanded by B later
  EXPECT_EQ(expand_environment_references("%A%", {{"B", "b"}, {"A", "%B%"}}), "%B%");
  EXPECT_EQ(expand_environment_references("%userprofile%/%MISSING%/%B%%B%", env), "%userprofile%/%MISSING%/bb");
  // A lone "%" with no closing partner stays as written.
  EXPECT_EQ(expand_environment_references("100%", env), "100%");
}

TEST(ParseRegQueryValue, RealOutputShapes) {
  const std::string known = kDownloadsKnownFolderValue;
  // The value is taken from the line naming it, after its type column; CRLF endings and trailing
  // spaces are dropped, while spaces inside the data are kept.
  const std::string crlf =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders\r\n"
      "    " + known + "    REG_EXPAND_SZ    %USERPROFILE%\\Downloads\r\n\r\n";
  EXPECT_EQ(parse_reg_query_value(crlf, known), Opt("%USERPROFILE%\\Downloads"));
  const std::string plain =
      "\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders\n"
      "    Downloads    REG_SZ    D:\\My Files\\Downloads  \n";
  EXPECT_EQ(parse_reg_query_value(plain, "Downloads"), Opt("D:\\My Files\\Downloads"));
  // A line naming the value but empty after its type is passed over for a later one.
  EXPECT_EQ(parse_reg_query_value("Downloads REG_SZ   \nDownloads REG_SZ E:\\dl\n", "Downloads"), Opt("E:\\dl"));
  EXPECT_EQ(parse_reg_query_value("downloads REG_SZ E:\\dl\n", "Downloads"), nullopt);  // case-sensitive
  EXPECT_EQ(parse_reg_query_value("ERROR: The system was unable to find the specified registry key or value.\r\n",
                                  "Downloads"),
            nullopt);
  // A byte that is not valid UTF-8 becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(parse_reg_query_value(known + " REG_SZ C:\\x\xff", known), Opt("C:\\x\xEF\xBF\xBD"));
}

TEST(ParseXdgUserDir, HomeItselfIsNoCandidate) {
  const Opt home("/home/u");
  // The answer is trimmed of surrounding whitespace and is a candidate only when it names a folder
  // other than home.
  EXPECT_EQ(parse_xdg_user_dir("/home/u/Downloads\n", home), fs::path("/home/u/Downloads"));
  EXPECT_EQ(parse_xdg_user_dir("  /home/u/Мои загрузки \n", home), fs::path("/home/u/Мои загрузки"));
  EXPECT_EQ(parse_xdg_user_dir("/home/u\n", home), nullopt);
  EXPECT_EQ(parse_xdg_user_dir("/home/u/\n", home), nullopt);
  // Paths are compared after normalising, so "/home/u/" and "/home//u/." still count as home
  // itself and are dropped.
  EXPECT_EQ(parse_xdg_user_dir("/home//u/.\n", home), nullopt);
  EXPECT_EQ(parse_xdg_user_dir("\n", home), nullopt);
  EXPECT_EQ(parse_xdg_user_dir("", home), nullopt);
}

TEST(DownloadsDir, CandidatesInOrderFirstExistingWins) {
  FakeSystem fake;
  const fs::path h = fake.home.path();
  const std::string reg_key = std::string("reg query ") + kDownloadsRegistryKey + " /v ";
  // A trailing slash after home is the unconfigured answer, so no xdg candidate appears at first.
  fake.program_answers["xdg-user-dir DOWNLOAD"] = h.string() + "/\n";  // unconfigured: home itself
  fake.program_answers[reg_key + kDownloadsKnownFolderValue] =
      std::string("\r\n    ") + kDownloadsKnownFolderValue + "    REG_EXPAND_SZ    %NOPE%/Downloads\r\n";
  fake.program_answers[reg_key + "Downloads"] = "    Downloads    REG_EXPAND_SZ    %USERPROFILE%/Reg\r\n";
  fake.system.environment.push_back({"USERPROFILE", (h / "profile").string()});
  fake.system.environment.push_back({"OneDrive", (h / "cloud").string()});
  fake.system.environment.push_back({"HOMEDRIVE", (h / "drive").string()});
  // HOMEPATH is appended to HOMEDRIVE as text; joining with the path "/" operator would let the
  // absolute "/users/me" replace the drive part.
  fake.system.environment.push_back({"HOMEPATH", "/users/me"});

  const std::vector<fs::path> want = {h / "profile" / "Reg", h / "profile" / "Downloads", h / "cloud" / "Downloads",
                                      fs::path((h / "drive").string() + "/users/me") / "Downloads",
                                      h / "Downloads"};
  // %NOPE% stays as written, so that candidate has the literal reference.
  auto candidates = downloads_dir_candidates(fake.system);
  // Six candidates: the registry known-folder value, the registry Downloads value, then
  // USERPROFILE, OneDrive, HOMEDRIVE plus HOMEPATH, and HOME, each of the last four with Downloads
  // appended.
  ASSERT_EQ(candidates.size(), 6u);
  EXPECT_EQ(candidates[0], fs::path("%NOPE%/Downloads"));
  EXPECT_EQ(std::vector<fs::path>(candidates.begin() + 1, candidates.end()), want);

  // Only home's Downloads exists at this point, so it wins even though it comes last.
  EXPECT_EQ(downloads_dir(fake.system), h / "Downloads");
  fs::create_directories(h / "cloud" / "Downloads");
  EXPECT_EQ(downloads_dir(fake.system), h / "cloud" / "Downloads");
  fs::create_directories(h / "profile" / "Reg");
  EXPECT_EQ(downloads_dir(fake.system), h / "profile" / "Reg");
  fs::create_directories(h / "Загрузки");
  fake.program_answers["xdg-user-dir DOWNLOAD"] = (h / "Загрузки").string() + "\n";
  // Once xdg answers a real folder other than home, it is checked before every registry and
  // environment candidate.
  EXPECT_EQ(downloads_dir(fake.system), h / "Загрузки");
  // A file where the folder should be is not a folder.
  fs::remove_all(h / "Загрузки");
  write_file(h / "Загрузки");
  // Each call re-checks every candidate, so the next existing folder in order is chosen again.
  EXPECT_EQ(downloads_dir(fake.system), h / "profile" / "Reg");
}

TEST(DownloadsDir, NothingFoundFailsBothCommands) {
  FakeSystem fake;
  fs::remove_all(fake.downloads);
  // With home's Downloads removed, no candidate exists.
  EXPECT_EQ(downloads_dir(fake.system), nullopt);
  auto saved = save_downloaded_file(fake.system, Opt("a.txt"), "eA==");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "downloads folder not found");
  auto opened = open_downloads_folder_with(fake.system, nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "downloads folder not found");
  // The open command fails before open_folder is ever called.
  EXPECT_TRUE(fake.opened.empty());
}

TEST(SaveDownloadedFile, NumbersRepeatedSavesAndAnswersCanonicalPaths) {
  FakeSystem fake;
  // The Downloads folder is reached through a link; answers name the real folder.
  const fs::path real = fake.home.path() / "real-downloads";
  fs::create_directories(real);
  fs::remove_all(fake.downloads);
  fs::create_directory_symlink(real, fake.downloads);
  // The path is canonicalised here too, so the comparison also holds when the temporary folder
  // itself lies behind links.
  const fs::path canonical = fs::canonical(real);
  const std::string names[] = {"report.pdf", "report (1).pdf", "report (2).pdf"};
  for (const auto& want : names) {
    // The name is trimmed, and the data URL prefix is stripped before decoding; each repeat picks
    // the next free number.
    auto saved = save_downloaded_file(fake.system, Opt(" report.pdf "), "data:application/pdf;base64,aGVsbG8=");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->name, want);
    EXPECT_EQ(saved->path, (canonical / want).string());
    EXPECT_EQ(read_file(canonical / want), "hello");
  }
  // An empty payload decodes to an empty file, and the missing name falls back to download.bin.
  auto unnamed = save_downloaded_file(fake.system, nullopt, "");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "download.bin");
  EXPECT_EQ(read_file(canonical / "download.bin"), "");
  // A blank name also falls back to download.bin, which is now taken, so it becomes "download
  // (1).bin".
  auto again = save_downloaded_file(fake.system, Opt("  "), "AAEC");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "download (1).bin");
  EXPECT_EQ(read_file(canonical / "download (1).bin"), std::string("\0\1\2", 3));
  // ".." has no stem, so it is saved under the stem "download" with no extension.
  auto dots = save_downloaded_file(fake.system, Opt(".."), "eA==");
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->name, "download (1)");
}

TEST(SaveDownloadedFile, BadInputWritesNothing) {
  FakeSystem fake;
  struct Case { Opt name; std::string data; std::string error; };
  // The error texts come from the base64 decoder, with offsets counted after any data URL prefix,
  // and from the file system. Names with control characters are refused here rather than rewritten
  // as on the web path. Every case is checked to leave the folder empty.
  const Case cases[] = {
      {Opt("a.txt"), "aGVsbG8", "Invalid padding"},
      {Opt("a.txt"), "data:text/plain;base64,aGVs\nbG8=", "Invalid symbol 10, offset 4."},
      {Opt("a.txt"), "aGVsbG9=", "Invalid last symbol 57, offset 6."},
      {Opt("a.txt"), "aGVsbG8-", "Invalid symbol 45, offset 7."},
      {Opt("a.txt"), "aGVsb", "Invalid input length: 5"},
      {Opt("line\nbreak.txt"), "eA==", "Invalid argument (os error 22)"},
      {Opt("tab\tname"), "eA==", "Invalid argument (os error 22)"},
      {Opt(std::string("nul\0name", 8)), "eA==", "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto saved = save_downloaded_file(fake.system, c.name, c.data);
    ASSERT_FALSE(saved) << c.data;
    EXPECT_EQ(saved.error(), c.error) << c.data;
    EXPECT_EQ(entry_count(fake.downloads), 0u) << c.data;
  }
}

// A file of many decoding pieces, behind a data URL's prefix, arrives whole; a fault in the last
// byte of its text writes nothing at all.
TEST(SaveDownloadedFile, LargeFilesArriveWholeOrNotAtAll) {
  FakeSystem fake;
  // The buffer is just over five MiB of pseudo-random bytes, large enough to take many decoding
  // pieces.
  std::string bytes(5 * 1024 * 1024 + 1, '\0');
  std::uint32_t x = 2463534242u;
  // A xorshift step with shifts 13, 17 and 5 fills the bytes from a fixed seed, so any failure
  // repeats exactly.
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  const std::string text = base64_encode(bytes);
  auto saved = save_downloaded_file(fake.system, Opt("large.bin"), "data:application/octet-stream;base64," + text);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(same_bytes(read_file(fake.downloads / "large.bin"), bytes));

  std::string bad = text;
  // Only the last symbol is invalid, so the whole text is decoded up to its end before the
  // refusal.
  bad.back() = '!';
  auto refused = save_downloaded_file(fake.system, Opt("bad.bin"), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid symbol 33, offset " + std::to_string(bad.size() - 1) + ".");
  // No partial file remains, which shows the target is created only after decoding has fully
  // succeeded.
  EXPECT_FALSE(fs::exists(fake.downloads / "bad.bin"));
}

TEST(SaveDownloadedFile, SeparatorsNeverLeaveTheFolder) {
  FakeSystem fake;
  auto saved = save_downloaded_file(fake.system, Opt("../../escape.txt"), "eA==");
  ASSERT_TRUE(saved) << saved.error();
  // The separators are removed, so the dots stay literal text in a name inside Downloads.
  EXPECT_EQ(saved->name, "....escape.txt");
  EXPECT_TRUE(fs::exists(fake.downloads / "....escape.txt"));
  EXPECT_EQ(entry_count(fake.home.path()), 1u);  // only Downloads
}

TEST(FindDownloadedFile, ExactNumberedThenNewestMatch) {
  // The lookup trims the name and first tries it exactly, then "stem (n)ext" for n from 1 to 20.
  // Only after that does it scan for the newest regular file whose name starts with the stem and
  // ends with the extension text. Blank or missing names give nullopt.
  TempDir dir;
  const fs::path d = dir.path();
  EXPECT_EQ(find_downloaded_file(d, nullopt), nullopt);
  EXPECT_EQ(find_downloaded_file(d, Opt("  ")), nullopt);
  write_file(d / "a.txt");
  EXPECT_EQ(find_downloaded_file(d, Opt(" a.txt ")), d / "a.txt");
  write_file(d / "b (3).txt");
  EXPECT_EQ(find_downloaded_file(d, Opt("b.txt")), d / "b (3).txt");
  write_file(d / "b (21).txt");
  EXPECT_EQ(find_downloaded_file(d, Opt("b.txt")), d / "b (3).txt");  // 1..20 before the scan

  // Times are set explicitly from one base, because files written in quick succession can share a
  // modification time.
  const auto base = fs::file_time_type::clock::now();
  write_file(d / "c-old.txt");
  write_file(d / "c-new.txt");
  write_file(d / "c-newest.txt.part");  // does not end with the extension text
  fs::create_directory(d / "c-folder.txt");
  fs::last_write_time(d / "c-old.txt", base - std::chrono::hours(2));
  fs::last_write_time(d / "c-new.txt", base - std::chrono::hours(1));
  fs::last_write_time(d / "c-folder.txt", base);
  // c-folder.txt is newer but is a directory, and c-newest.txt.part fails the ending, so c-new.txt
  // is the newest match.
  EXPECT_EQ(find_downloaded_file(d, Opt("c.txt")), d / "c-new.txt");
  EXPECT_EQ(find_downloaded_file(d, Opt("zzz.txt")), nullopt);
  EXPECT_EQ(find_downloaded_file(d, Opt("a?.txt")), d / "a.txt");  // cleaned like a save
}

// A listing that breaks off with a system error only narrows the search: what was listed counts.
TEST(FindDownloadedFile, AListingThatFailsKeepsWhatItFound) {
  TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "c-only.txt");
  write_file(d / "other.bin");
  for (int error : {EIO, ENOENT, EACCES}) {
    SCOPED_TRACE(error);
    // The listing delivers its entries and then fails with this error, so the entries already
    // listed must still be used.
    testing::fail_listing_at_end(d, error);
    std::optional<fs::path> found;
    EXPECT_NO_THROW(found = find_downloaded_file(d, Opt("c.txt")));
    EXPECT_EQ(found, d / "c-only.txt");
    EXPECT_NO_THROW(found = find_downloaded_file(d, Opt("zzz.txt")));
    EXPECT_EQ(found, nullopt);
    // The fault has to be stopped before the next loop round or any later listing.
    testing::stop_failing_listings();
  }
  FakeSystem fake;
  write_file(fake.downloads / "report-2.pdf");
  testing::fail_listing_at_end(fake.downloads, EIO);
  // A zero wait limit means the open call searches without pausing to retry.
  fake.system.wait_limit = std::chrono::milliseconds(0);
  EXPECT_NO_THROW(EXPECT_TRUE(open_downloads_folder_with(fake.system, Opt("report.pdf"))));
  testing::stop_failing_listings();
  // The file found by the scan is shown by its canonical path.
  EXPECT_EQ(fake.shown, (std::vector<fs::path>{fs::canonical(fake.downloads / "report-2.pdf")}));
}

TEST(OpenDownloadsFolder, ShowsTheFileElseTheFolder) {
  FakeSystem fake;
  const fs::path canonical = fs::canonical(fake.downloads);
  // Without a name nothing is shown, and the canonical folder is opened.
  ASSERT_TRUE(open_downloads_folder_with(fake.system, nullopt));
  EXPECT_TRUE(fake.shown.empty());
  ASSERT_EQ(fake.opened, std::vector<fs::path>{canonical});

  write_file(fake.downloads / "x.zip");
  fs::create_symlink(fake.downloads / "x.zip", fake.downloads / "link.zip");
  ASSERT_TRUE(open_downloads_folder_with(fake.system, Opt("link.zip")));
  EXPECT_EQ(fake.shown, std::vector<fs::path>{canonical / "x.zip"});  // the link resolved

  // When show_file fails, the canonical folder is opened instead, adding a second entry.
  fake.file_manager = false;
  ASSERT_TRUE(open_downloads_folder_with(fake.system, Opt("x.zip")));
  EXPECT_EQ(fake.opened.size(), 2u);
  EXPECT_EQ(fake.opened.back(), canonical);
}

TEST(OpenDownloadsFolder, WaitsForANamedFileThenGivesUp) {
  FakeSystem fake;
  // A generous limit lets the file written after the third pause be found on the next search.
  fake.system.wait_limit = std::chrono::milliseconds(3000);
  fake.system.wait_step = std::chrono::milliseconds(20);
  std::atomic<int> pauses{0};
  fake.system.sleep = [&](std::chrono::milliseconds span) {
    // The file appears only under a numbered name, so the numbered lookup is what finds it.
    if (++pauses == 3) write_file(fake.downloads / "late (2).txt");
    std::this_thread::sleep_for(span);
  };
  ASSERT_TRUE(open_downloads_folder_with(fake.system, Opt("late.txt")));
  EXPECT_EQ(pauses.load(), 3);
  EXPECT_EQ(fake.shown, std::vector<fs::path>{fs::canonical(fake.downloads) / "late (2).txt"});

  // With a 100 ms limit and 20 ms steps, a name that never appears causes at least two pauses
  // before giving up.
  fake.system.wait_limit = std::chrono::milliseconds(100);
  pauses = 0;
  fake.system.sleep = [&](std::chrono::milliseconds span) {
    ++pauses;
    std::this_thread::sleep_for(span);
  };
  ASSERT_TRUE(open_downloads_folder_with(fake.system, Opt("never.txt")));
  EXPECT_GE(pauses.load(), 2);
  // Giving up opens the folder; the earlier call showed a file, so this is the only opened entry.
  EXPECT_EQ(fake.opened, std::vector<fs::path>{fs::canonical(fake.downloads)});
}

// A finished download in its workspace, as the engine leaves it.
struct FinishedDownload {
  TempDir folder;
  fs::path workspace;
  fs::path file;
  explicit FinishedDownload(const std::string& bytes = "the downloaded bytes") {
    auto made = make_download_workspace(folder.path());
    EXPECT_TRUE(made) << (made ? "" : made.error());
    workspace = made ? *made : folder.path();
    file = download_workspace_file(workspace);
    write_file(file, bytes);
  }
};

TEST(DownloadWorkspace, PrivateHiddenFolderInTheDownloadsFolder) {
  TempDir dir;
  auto a = make_download_workspace(dir.path());
  auto b = make_download_workspace(dir.path());
  // Two calls must give distinct workspaces directly inside the given folder.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), dir.path());
  EXPECT_TRUE(a->filename().string().starts_with(".orvane-download-"));
  // Only the owner may read, write or enter the workspace.
  EXPECT_EQ(fs::status(*a).permissions() & fs::perms::all, fs::perms::owner_all);
  write_file(download_workspace_file(*a));
  remove_download_workspace(*a);
  EXPECT_FALSE(fs::exists(*a));
  // A parent folder that does not exist makes the call fail instead of creating it.
  EXPECT_FALSE(make_download_workspace(dir.path() / "missing"));
}

TEST(KeepFinishedDownload, NamedByTheSaveRulesNeverReplacing) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    Opt suggested;
    std::vector<std::string> taken;  // existing entries ("@" first: a dangling link)
    std::string want;
  } cases[] = {
      {Opt("report.pdf"), {}, "report.pdf"},
      {Opt("report.pdf"), {"report.pdf", "@report (1).pdf"}, "report (2).pdf"},
      {Opt("  a/b:c?.tar.gz "), {"abc.tar.gz"}, "abc.tar (1).gz"},
      {Opt(""), {}, "download.bin"},
      {nullopt, {"download.bin"}, "download (1).bin"},
      {Opt(".."), {}, "download (1)"},
      {Opt("line\nbreak.txt"), {}, "line_break.txt"},
      {Opt(std::string("a\0b\x1b.txt", 8)), {"a_b_.txt"}, "a_b_ (1).txt"},
  };
  for (const auto& c : cases) {
    FinishedDownload d;
    for (const auto& t : c.taken) {
      if (t.front() == '@') {
        fs::create_symlink(d.folder.path() / "nowhere", d.folder.path() / t.substr(1));
      } else {
        write_file(d.folder.path() / t, "kept");
      }
    }
    auto saved = keep_finished_download(d.folder.path(), d.file, c.suggested, now);
    ASSERT_TRUE(saved) << c.want << ": " << saved.error();
    EXPECT_EQ(saved->name, c.want);
    EXPECT_EQ(saved->path, (d.folder.path() / c.want).string());
    EXPECT_EQ(read_file(d.folder.path() / c.want), "the downloaded bytes") << c.want;
    // The download is moved, not copied, so its workspace file is gone afterwards.
    EXPECT_FALSE(fs::exists(d.file));
    // Files that already existed keep their content, so nothing is ever replaced.
    for (const auto& t : c.taken) {
      if (t.front() == '@') continue;
      EXPECT_EQ(read_file(d.folder.path() / t), "kept") << t;
    }
  }
}

TEST(KeepFinishedDownload, RefusalsLeaveEverythingAsItWas) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000123));
  {
    // Every numbered name and the time-stamped one are taken.
    FinishedDownload d;
    // Every numbered name and the time-stamped name are made to exist, leaving no free target.
    write_file(d.folder.path() / "f.log", "kept");
    for (int n = 1; n <= 999; ++n) write_file(d.folder.path() / ("f (" + std::to_string(n) + ").log"), "kept");
    write_file(d.folder.path() / "f-1700000123.log", "kept");
    auto saved = keep_finished_download(d.folder.path(), d.file, Opt("f.log"), now);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file(d.folder.path() / "f-1700000123.log"), "kept");
    // After the refusal the download is still in its workspace with its bytes intact.
    EXPECT_EQ(read_file(d.file), "the downloaded bytes");
  }
}

}  // namespace
}  // namespace tavrix
