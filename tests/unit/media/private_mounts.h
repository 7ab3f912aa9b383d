#pragma once
// Mounts that only this test process sees, for file systems a plain folder cannot stand in for: a
// disk that is full, a file whose reported size and contents disagree. The process gets a mount
// namespace of its own the first time; that needs CAP_SYS_ADMIN (the tests run as root) and a
// process without other threads at that moment.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tavrix::testing {

struct PrivateMounts {
  bool ok = false;
  bool not_permitted = false;  // no privilege to mount here: the test is skipped, never passed
  std::string why;
};

inline const PrivateMounts& enter_private_mounts() {
  static const PrivateMounts state = [] {
    PrivateMounts s;
    if (::unshare(CLONE_NEWNS) != 0) {
      s.not_permitted = errno == EPERM;
      s.why = std::string("no mount namespace of our own: ") + std::strerror(errno);
      return s;
    }
    // Without this, mounts made here would still propagate to the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      s.why = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return s;
    }
    s.ok = true;
    return s;
  }();
  return state;
}

// One mount, undone when the object goes.
class ScopedMount {
 public:
  ScopedMount(const char* source, const std::filesystem::path& target, const char* type, unsigned long flags,
              const char* data = nullptr)
      : target_(target) {
    if (::mount(source, target.c_str(), type, flags, data) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~ScopedMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace tavrix::testing

// Skips the test when mounting is not permitted here (with the reason), fails it on any other
// obstacle.
#define TAVRIX_REQUIRE_PRIVATE_MOUNTS()                                            \
  do {                                                                             \
    const auto& tavrix_mounts = ::tavrix::testing::enter_private_mounts();         \
    if (tavrix_mounts.not_permitted) GTEST_SKIP() << tavrix_mounts.why;            \
    ASSERT_TRUE(tavrix_mounts.ok) << tavrix_mounts.why;                            \
  } while (0)
