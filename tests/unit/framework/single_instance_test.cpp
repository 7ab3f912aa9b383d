// Where the single-instance socket lives: only in folders that no other user can enter.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/plugins.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary root with XDG_DATA_HOME pointed inside it. Both XDG variables
// are restored afterwards, so later tests see the environment they started with.
class SingleInstanceSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavrix-instance-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder; a null result leaves no root,
    // so the test stops.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The values are kept as optional, so a variable that was unset is unset again in TearDown
    // instead of being set to empty.
    saved_runtime_ = env("XDG_RUNTIME_DIR");
    saved_data_ = env("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    fs::create_directories(root_ / "data");
  }
  void TearDown() override {
    restore("XDG_RUNTIME_DIR", saved_runtime_);
    restore("XDG_DATA_HOME", saved_data_);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    // nullopt means the variable was absent, so it is removed rather than set. The case table
    // below relies on this for its unset case.
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  // A folder with exactly `mode`, past the umask.
  fs::path folder(const std::string& name, mode_t mode) {
    fs::path p = root_ / name;
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    return st.st_mode & 07777;
  }
  // The fallback lives under the data home, in a folder named after the application id, then
  // "instance".
  std::string fallback_dir() const { return (root_ / "data" / "com.tavrix.desktop" / "instance").string(); }
  // The socket name carries the numeric user id of the running process.
  std::string name() const { return "com.tavrix.desktop-" + std::to_string(::getuid()) + ".sock"; }

  fs::path root_;
  std::optional<std::string> saved_runtime_, saved_data_;
};

// A runtime folder with mode 0700 is used directly.
TEST_F(SingleInstanceSocket, APrivateRuntimeFolderHoldsIt) {
  fs::path runtime = folder("runtime", 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto path = SingleInstancePlugin::socket_path("com.tavrix.desktop");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (runtime / name()).string());
  // The fallback folder is created only when it is needed.
  EXPECT_FALSE(fs::exists(fallback_dir()));
}

// A runtime value that is unset, empty, relative or missing is rejected. So is a folder open to
// the group, or open to everyone even with the sticky bit, or a link, even to a 0700 folder. Each
// case must land in the fallback, at mode 0700.
TEST_F(SingleInstanceSocket, WithoutAPrivateRuntimeFolderAPrivateFolderOfTheDataHomeHoldsIt) {
  const std::string shared = folder("shared", 01777).string();
  const std::string group = folder("group", 0770).string();
  const fs::path link = root_ / "link";
  // The link's target is itself private; only the link makes it unacceptable.
  fs::create_directory_symlink(folder("linked", 0700), link);
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative", "runtime"},
      {"missing", (root_ / "missing").string()},
      {"open to everyone, like the temporary folder", shared},
      {"open to the group", group},
      {"a link", link.string()},
  };
  for (const auto& c : cases) {
    // All cases run in one fixture, so every case after the first finds the fallback folder
    // already in place.
    restore("XDG_RUNTIME_DIR", c.runtime);
    auto path = SingleInstancePlugin::socket_path("com.tavrix.desktop");
    ASSERT_TRUE(path) << c.what << ": " << path.error();
    EXPECT_EQ(*path, fallback_dir() + "/" + name()) << c.what;
    EXPECT_EQ(mode_of(fallback_dir()), 0700u) << c.what;
  }
  // No socket or other file was left in the world-writable folder.
  EXPECT_TRUE(fs::is_empty(shared));
}

// An existing fallback folder with mode 0777 is tightened to 0700 rather than refused.
TEST_F(SingleInstanceSocket, AnInstanceFolderOthersCouldEnterIsClosedFirst) {
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::create_directories(fallback_dir());
  ::chmod(fallback_dir().c_str(), 0777);
  auto path = SingleInstancePlugin::socket_path("com.tavrix.desktop");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(mode_of(fallback_dir()), 0700u);
}

// A fallback that is a link is refused with this message, and the link's target keeps its mode.
TEST_F(SingleInstanceSocket, AnInstanceFolderThatIsALinkOrAnotherUsersIsRefused) {
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::create_directories(root_ / "data" / "com.tavrix.desktop");
  fs::create_directory_symlink(folder("elsewhere", 0700), fallback_dir());
  auto linked = SingleInstancePlugin::socket_path("com.tavrix.desktop");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), fallback_dir() + " is not a private folder of this user");
  // socket_path changed no mode through the link.
  EXPECT_EQ(mode_of(root_ / "elsewhere"), 0700u);

  // Removing the link deletes only the link. A real folder then takes its place for the ownership
  // case.
  fs::remove(fallback_dir());
  fs::create_directory(fallback_dir());
  // Handing a folder to another owner needs root, so the rest runs only as root.
  if (::getuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ASSERT_EQ(::chown(fallback_dir().c_str(), 65534, 65534), 0);
  // A folder with another owner is refused with the same message as the link.
  auto foreign = SingleInstancePlugin::socket_path("com.tavrix.desktop");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), fallback_dir() + " is not a private folder of this user");
}

}  // namespace
}  // namespace tavrix
