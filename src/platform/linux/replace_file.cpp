#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "base/text.h"

namespace tavrix::platform {
namespace fs = std::filesystem;

namespace {

// Where the bytes really go: the end of a chain of symbolic links, at most as many as the kernel
// itself follows.
Result<fs::path> final_target(const fs::path& path) {
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::error_code ec;
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) return make_error(os_error_text(ec.value()));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return make_error(os_error_text(ELOOP));
}

// A new, unused name beside `target`, opened for writing.
int create_sibling(const fs::path& target, fs::path& name) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  for (int tries = 0; tries < 100; ++tries) {
    name = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(engine() % 1000000000));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> replace_file(const fs::path& path, std::string_view bytes, AtPath replaced) {
  auto target = replaced == AtPath::name ? Result<fs::path>(path) : final_target(path);
  if (!target) return make_error(target.error());
  fs::path temporary;
  const int fd = create_sibling(*target, temporary);
  if (fd < 0) return make_error(os_error_text(errno));
  auto fail = [&](int error, bool open) {
    if (open) ::close(fd);
    ::unlink(temporary.c_str());
    return make_error(os_error_text(error));
  };
  struct stat old {};
  if (::lstat(target->c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0)
    return fail(errno, true);
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) return fail(errno, true);
  // Some file systems (NFS, quotas) report a failed write only when the file is closed.
  if (::close(fd) != 0 && errno != EINTR) return fail(errno, false);
  if (::rename(temporary.c_str(), target->c_str()) != 0) return fail(errno, false);
  // The rename itself reaches the disk with the folder; the new contents are in place either way.
  const int folder = ::open(target->parent_path().empty() ? "." : target->parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return ok_result();
}

}  // namespace tavrix::platform
