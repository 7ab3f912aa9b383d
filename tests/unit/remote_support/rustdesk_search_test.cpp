#include <gtest/gtest.h>

#include "remote_support/rustdesk_program.h"
#include "temp_folder.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::write_file;

enum Kind { kProgram, kPlainFile, kFolder };

struct Entry {
  const char* path;
  Kind kind;
};

struct SearchCase {
  const char* name;
  std::vector<Entry> entries;
  const char* expected;  // relative to the test folder; nullptr: not found
  bool resources_known = true;
  bool executable_known = true;
};

// The client's resources folder is res/, its executable app/tavrix_desktop.
TEST(RustDeskSearch, FindsTheFirstCandidateByPathAcrossAllPlaces) {
  const SearchCase cases[] = {
      {"program in the resources' rustdesk folder", {{"res/rustdesk/rustdesk-host=abc", kProgram}}, "res/rustdesk/rustdesk-host=abc"},
      {"capitals beside the client", {{"app/RUSTDESK", kProgram}}, "app/RUSTDESK"},
      {"a folder entry sorts before a longer name beside it",
       {{"app/rustdesk.appimage", kProgram}, {"app/rustdesk/rustdesk-host=x", kProgram}}, "app/rustdesk/rustdesk-host=x"},
      {"names compare case-sensitively",
       {{"app/RustDesk.AppImage", kProgram}, {"app/rustdesk/rustdesk-host=x", kProgram}}, "app/RustDesk.AppImage"},
      {"the path order wins over the order of the places",
       {{"res/rustdesk/rustdesk", kProgram}, {"app/resources/rustdesk/rustdesk", kProgram}}, "app/resources/rustdesk/rustdesk"},
      {"a place that is itself the program", {{"res/rustdesk", kProgram}}, "res/rustdesk"},
      {"the resources folder itself", {{"res/rustdesk-1", kProgram}}, "res/rustdesk-1"},
      {"Kelvin sign lower-cases to k", {{"app/RUSTDES\xE2\x84\xAA", kProgram}}, "app/RUSTDES\xE2\x84\xAA"},
      {"folders never count", {{"app/rustdesk.appimage", kFolder}, {"res/rustdesk", kFolder}}, nullptr},
      {"Windows program names do not count here", {{"app/RUSTDESK.EXE", kProgram}, {"app/rustdesk.exe", kProgram}}, nullptr},
      {"other extensions do not count", {{"app/rustdesk.sh", kProgram}, {"app/rustdesk-1.4", kProgram}}, nullptr},
      {"no execute bit", {{"app/rustdesk", kPlainFile}}, nullptr},
      {"a name with anything before rustdesk", {{"app/my-rustdesk", kProgram}}, nullptr},
      {"unknown resources folder leaves its places out", {{"res/rustdesk/rustdesk", kProgram}}, nullptr, false, true},
      {"unknown executable leaves its places out", {{"app/rustdesk", kProgram}}, nullptr, true, false},
      {"nothing anywhere", {}, nullptr},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    for (const Entry& e : c.entries) {
      if (e.kind == kFolder) {
        fs::create_directories(root.path() / e.path);
      } else {
        write_file(root, e.path, "#!/bin/true\n", e.kind == kProgram);
      }
    }
    RustDeskSearchRoots roots;
    if (c.resources_known) roots.resources_dir = root.path() / "res";
    if (c.executable_known) roots.client_executable = root.path() / "app" / "tavrix_desktop";
    auto found = find_rustdesk_executable(roots);
    if (c.expected == nullptr) {
      ASSERT_FALSE(found.ok()) << found.value();
      EXPECT_EQ(found.error(),
                "RustDesk executable not found. Put rustdesk-host=...exe into resources/rustdesk/ before building the desktop app.");
    } else {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(*found, root.path() / c.expected);
    }
  }
}

TEST(RustDeskSearch, NameTestNeedsAFileNameAndAProgram) {
  TempFolder root;
  const fs::path target = write_file(root, "programs/real", "#!/bin/true\n", true);
  fs::create_symlink(target, root.path() / "rustdesk");
  EXPECT_TRUE(is_rustdesk_executable(root.path() / "rustdesk")) << "a link to a program counts as the program";
  fs::create_symlink(root.path() / "missing", root.path() / "rustdesk-dangling");
  EXPECT_FALSE(is_rustdesk_executable(root.path() / "rustdesk-dangling"));
  EXPECT_FALSE(is_rustdesk_executable("/"));
  EXPECT_FALSE(is_rustdesk_executable(root.path() / "rustdesk" / ".."));
  EXPECT_FALSE(is_rustdesk_executable(root.path() / "rustdesk" / "."));
}

}  // namespace
}  // namespace tavrix
