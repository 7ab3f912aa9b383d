/*
 * Tests how the client finds its RustDesk program: which single paths count as RustDesk, and which
 * one wins when several places hold candidates. Each case builds a fresh TempFolder tree of
 * programs, plain files and folders, then fills a RustDeskSearchRoots from it. The returned path,
 * or the fixed not-found message, is compared against the case. The layout table derives the roots
 * through platform::app_resources_dir, so the installed-prefix and build-tree layouts are checked
 * from the executable's path alone, as the client does.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "remote_support/rustdesk_program.h"
#include "temp_folder.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::write_file;

// kProgram and kPlainFile are both written as files with the same body, and only kProgram gets the
// execute bit, so the pair separates the name rule from the permission rule; kFolder entries are
// made as directories.
enum Kind { kProgram, kPlainFile, kFolder };

// One entry to create, with its path relative to the case's temporary root; parent folders are
// made as needed.
struct Entry {
  const char* path;
  Kind kind;
};

// A known flag set to false leaves the matching member of RustDeskSearchRoots unset, so the search
// gets no places from that side at all.
struct SearchCase {
  const char* name;
  std::vector<Entry> entries;
  const char* expected;  // relative to the test folder; nullptr: not found
  bool resources_known = true;
  bool executable_known = true;
};

// The client's resources folder is res/, its executable app/tavrix_desktop.
TEST(RustDeskSearch, FindsTheFirstCandidateByPathAcrossAllPlaces) {
  // Winners here are chosen by comparing whole paths, not by which place is searched first. For
  // example, app/rustdesk/rustdesk-host=x beats app/rustdesk.appimage because the component
  // rustdesk is a prefix of rustdesk.appimage and so sorts first. RustDesk.AppImage beats
  // rustdesk/... because capital letters sort before small ones. app/resources/... beats
  // res/rustdesk/... although res is the resources folder.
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
      {"the host form with dots in the resources' rustdesk folder",
       {{"res/rustdesk/rustdesk-host=support.example.com,key=abc", kProgram}},
       "res/rustdesk/rustdesk-host=support.example.com,key=abc"},
      {"an AppImage beside the client", {{"app/RustDesk-1.4.2-x86_64.AppImage", kProgram}}, "app/RustDesk-1.4.2-x86_64.AppImage"},
      {"a program in capitals with a Windows name beside the client", {{"app/RUSTDESK.EXE", kProgram}}, "app/RUSTDESK.EXE"},
      {"no execute bit", {{"app/rustdesk", kPlainFile}, {"res/rustdesk/rustdesk-host=a.example.com", kPlainFile}}, nullptr},
      {"RustDesk's own files beside the program do not count",
       {{"app/rustdesk-host=a.example.com.conf", kPlainFile}, {"app/RustDesk2.toml", kPlainFile}}, nullptr},
      {"a name with anything before rustdesk", {{"app/my-rustdesk", kProgram}}, nullptr},
      {"unknown resources folder leaves its places out", {{"res/rustdesk/rustdesk", kProgram}}, nullptr, false, true},
      {"unknown executable leaves its places out", {{"app/rustdesk", kProgram}}, nullptr, true, false},
      {"nothing anywhere", {}, nullptr},
  };
  // Each case gets its own TempFolder, so entries made for one case are gone before the next case
  // searches.
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    for (const Entry& e : c.entries) {
      if (e.kind == kFolder) {
        fs::create_directories(root.path() / e.path);
      } else {
        // Every file gets the same script body; only the execute flag, true for kProgram, differs
        // between programs and plain files.
        write_file(root, e.path, "#!/bin/true\n", e.kind == kProgram);
      }
    }
    // Roots start empty; the two flags decide which of the two places the search is given.
    RustDeskSearchRoots roots;
    if (c.resources_known) roots.resources_dir = root.path() / "res";
    // The executable file itself is never created here; only its path is used, to find places such
    // as app/ beside it and app/resources/rustdesk.
    if (c.executable_known) roots.client_executable = root.path() / "app" / "tavrix_desktop";
    auto found = find_rustdesk_executable(roots);
    if (c.expected == nullptr) {
      // The streamed found.value() is only evaluated when the assertion fails, that is when found
      // holds an unexpected path worth printing.
      ASSERT_FALSE(found.ok()) << found.value();
      // Every not-found case gives this one message, whatever the reason: no candidates, wrong
      // names, no execute bit, or unknown roots.
      EXPECT_EQ(found.error(),
                "RustDesk executable not found. Put rustdesk-host=... into resources/rustdesk/ before building the desktop app.");
    } else {
      ASSERT_TRUE(found.ok()) << found.error();
      // expected is relative to the case's root, so it is joined to root.path() before comparing.
      EXPECT_EQ(*found, root.path() / c.expected);
    }
  }
}

// The name test: a regular file with an execute bit whose name, lower-cased, begins with
// "rustdesk"; whatever follows (dots included) is not judged.
TEST(RustDeskSearch, NameTable) {
  // One single path judged by is_rustdesk_executable directly, without any search places.
  struct NameCase {
    const char* name;
    Kind kind;
    bool accepted;
  };
  // Whatever follows rustdesk passes unchecked: dots, commas, plus, equals and digits all pass. A
  // leading space, a prefix such as my- or x86_64-, a hyphen inside the word, or a name one letter
  // short all fail.
  const NameCase cases[] = {
      {"rustdesk", kProgram, true},
      {"RustDesk", kProgram, true},
      {"rustdesk-host=support.example.com,key=abc", kProgram, true},
      {"rustdesk-host=support.example.com,key=AbC+dE=", kProgram, true},
      {"rustdesk-host=10.0.0.5,key=abc", kProgram, true},
      {"rustdesk-1.4.2-x86_64.AppImage", kProgram, true},
      {"RUSTDESK.APPIMAGE", kProgram, true},
      {"rustdesk-1.4", kProgram, true},
      {"rustdesk.sh", kProgram, true},
      {"rustdesk.exe", kProgram, true},
      {"rustdesk-host=support.example.com,key=abc", kPlainFile, false},
      {"rustdesk-1.4.2-x86_64.AppImage", kPlainFile, false},
      {"rustdesk.appimage", kFolder, false},
      {"rustdesk-host=support.example.com", kFolder, false},
      {"x86_64-rustdesk.AppImage", kProgram, false},
      {"my-rustdesk", kProgram, false},
      {" rustdesk", kProgram, false},
      {"rust-desk", kProgram, false},
      {"rustdes", kProgram, false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    const fs::path path = root.path() / c.name;
    // Folders are made with create_directories, so a folder named like a program exists but has no
    // execute-bit file to accept.
    if (c.kind == kFolder) {
      fs::create_directories(path);
    } else {
      write_file(root, c.name, "#!/bin/true\n", c.kind == kProgram);
    }
    // The result depends on both the name and the kind, as the same name appears accepted as
    // kProgram and refused as kPlainFile or kFolder.
    EXPECT_EQ(is_rustdesk_executable(path), c.accepted);
  }
}

// The roots as the client derives them from its own executable, in the layouts it runs from:
// installed under a prefix (the program in lib/tavrix_desktop, resources in share/tavrix_desktop,
// bin/ holding only the link to it and whatever else the system put there) and the build tree (a
// folder "resources" beside the executable).
TEST(RustDeskSearch, FindsRustDeskWhereTheLayoutsPutIt) {
  // One client layout: where the client's executable sits, what else exists, and the path the
  // search must return.
  struct LayoutCase {
    const char* name;
    const char* executable;
    std::vector<Entry> entries;
    const char* expected;
    const char* link_to_source_resources = nullptr;  // the build makes its resources folder a link
  };
  // No resources folder is made beside this executable, so app_resources_dir maps it to
  // usr/share/tavrix_desktop of the same prefix.
  const char* const installed = "usr/lib/tavrix_desktop/tavrix_desktop";
  // The program shipped in the installed resources' rustdesk folder; it is also the expected
  // result of the cases that contain it.
  const char* const bundled = "usr/share/tavrix_desktop/rustdesk/rustdesk-host=support.example.com,key=abc";
  // A program in usr/bin is never returned in these cases, because bin/ is neither beside
  // lib/tavrix_desktop/tavrix_desktop nor part of share/tavrix_desktop. A program under another
  // prefix's share does not count either, since the roots are derived from the running
  // executable's own prefix.
  const LayoutCase cases[] = {
      {"installed: in the resources' rustdesk folder", installed, {{bundled, kProgram}}, bundled},
      {"installed: a system RustDesk in bin is not the client's",
       installed, {{"usr/bin/rustdesk", kProgram}, {"usr/bin/RustDesk-1.4.2-x86_64.AppImage", kProgram}, {bundled, kProgram}},
       bundled},
      {"installed: nothing shipped, a system RustDesk in bin does not stand in",
       installed, {{"usr/share/tavrix_desktop/rustdesk", kFolder}, {"usr/bin/rustdesk", kProgram}}, nullptr},
      {"installed: beside the executable, in the program's own folder",
       installed, {{"usr/share/tavrix_desktop/rustdesk", kFolder}, {"usr/lib/tavrix_desktop/RustDesk-1.4.2-x86_64.AppImage", kProgram}},
       "usr/lib/tavrix_desktop/RustDesk-1.4.2-x86_64.AppImage"},
      {"installed: another prefix's resources do not count", "opt/orvane/lib/tavrix_desktop/tavrix_desktop",
       {{bundled, kProgram}, {"opt/orvane/share/tavrix_desktop/rustdesk", kFolder}, {"opt/orvane/bin/rustdesk", kProgram}},
       nullptr},
      {"build tree: the source tree's resources/rustdesk through the link beside the executable",
       "build/src/tavrix_desktop", {{"source/resources/rustdesk/rustdesk-host=support.example.com,key=abc", kProgram}},
       "build/src/resources/rustdesk/rustdesk-host=support.example.com,key=abc", "build/src/resources"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    // The executable is written first as a program, so its folder exists for the entries and links
    // made below.
    write_file(root, c.executable, "#!/bin/true\n", true);
    for (const Entry& e : c.entries) {
      if (e.kind == kFolder) {
        fs::create_directories(root.path() / e.path);
      } else {
        write_file(root, e.path, "#!/bin/true\n", e.kind == kProgram);
      }
    }
    // build/src already exists from the executable written above. The link points
    // build/src/resources at source/resources, and the expected path goes through the link rather
    // than the source path, so the search must return the path without resolving the link.
    if (c.link_to_source_resources) {
      fs::create_directory_symlink(root.path() / "source" / "resources", root.path() / c.link_to_source_resources);
    }
    const fs::path executable = root.path() / c.executable;
    // The roots are derived as the client derives them: resources beside the executable if that
    // folder exists, else the prefix's share/tavrix_desktop.
    RustDeskSearchRoots roots{platform::app_resources_dir(executable), executable};
    auto found = find_rustdesk_executable(roots);
    if (c.expected == nullptr) {
      // Only failure is checked here; the not-found message is covered by the search table above.
      EXPECT_FALSE(found.ok()) << found.value();
    } else {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(*found, root.path() / c.expected);
    }
  }
}

// The file check follows links while the name is taken from the path as given: rustdesk links to
// programs/real, whose own name would fail, yet it is accepted.
TEST(RustDeskSearch, NameTestNeedsAFileNameAndAProgram) {
  TempFolder root;
  const fs::path target = write_file(root, "programs/real", "#!/bin/true\n", true);
  fs::create_symlink(target, root.path() / "rustdesk");
  EXPECT_TRUE(is_rustdesk_executable(root.path() / "rustdesk")) << "a link to a program counts as the program";
  fs::create_symlink(root.path() / "missing", root.path() / "rustdesk-dangling");
  // The dangling link has a valid name but leads to no file, so it fails.
  EXPECT_FALSE(is_rustdesk_executable(root.path() / "rustdesk-dangling"));
  // Root, and paths ending in .. or ., have no file name to test, so they fail even though
  // rustdesk appears earlier in the path.
  EXPECT_FALSE(is_rustdesk_executable("/"));
  EXPECT_FALSE(is_rustdesk_executable(root.path() / "rustdesk" / ".."));
  EXPECT_FALSE(is_rustdesk_executable(root.path() / "rustdesk" / "."));
}

}  // namespace
}  // namespace tavrix
