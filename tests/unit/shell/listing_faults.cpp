#include "unit/shell/listing_faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <mutex>
#include <string>

namespace tavrix::testing {
namespace {

std::mutex mutex;
std::string failing_folder;  // empty: nothing fails
int failing_error = 0;

using ReaddirFn = dirent* (*)(DIR*);

ReaddirFn real_readdir() {
  static const auto fn = reinterpret_cast<ReaddirFn>(::dlsym(RTLD_NEXT, "readdir"));
  return fn;
}

std::string folder_of(DIR* dir) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::dirfd(dir));
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

void fail_listing_at_end(const std::filesystem::path& folder, int error) {
  std::lock_guard lock(mutex);
  failing_folder = std::filesystem::canonical(folder).string();
  failing_error = error;
}

void stop_failing_listings() {
  std::lock_guard lock(mutex);
  failing_folder.clear();
}

}  // namespace tavrix::testing

// Found before the C library's own by the dynamic linker, for this program and the libraries it
// loads (the standard library's directory iterators included).
extern "C" dirent* readdir(DIR* dir) {
  using namespace tavrix::testing;
  errno = 0;
  dirent* entry = real_readdir()(dir);
  if (entry != nullptr || errno != 0) return entry;
  std::lock_guard lock(mutex);
  if (!failing_folder.empty() && folder_of(dir) == failing_folder) errno = failing_error;
  return nullptr;
}
