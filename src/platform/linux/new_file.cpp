/*
 * Creates files only under names that are free: a move fails rather than replace, and a new file
 * is opened exclusively, so an existing file or link at the name is not written to. A name whose
 * last component holds a byte below 0x20 is refused with the EINVAL text before anything is
 * touched.
 */
#include "platform/new_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace tavrix::platform {

namespace {

bool has_control_character(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

}  // namespace

Result<bool> move_to_new_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (has_control_character(to)) return make_error(os_error_text(EINVAL));
  // The result is true when moved, false when the name is taken, and an error for anything else.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  // The old name is removed only after the new link exists, so the file keeps at least one name
  // throughout.
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    // A file system that cannot rename without replacing: a second link is refused just as well
    // when the name is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    error = errno;
  }
  if (error == EEXIST) return false;
  return make_error(os_error_text(error));
}

Result<void> write_new_file(const std::filesystem::path& path,
                            const std::function<void(const FileWriter& write)>& produce) {
  if (has_control_character(path)) return make_error(os_error_text(EINVAL));
  // O_EXCL with O_NOFOLLOW fails on any existing entry, a symbolic link included, instead of
  // writing through it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return make_error(os_error_text(errno));
  int error = 0;
  // The first write error sticks: later calls write nothing and return false, so `produce` may
  // stop early or ignore the result.
  produce([&](std::string_view bytes) {
    std::size_t done = 0;
    while (error == 0 && done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno != EINTR) error = errno;
        continue;
      }
      done += static_cast<std::size_t>(n);
    }
    return error == 0;
  });
  if (error != 0) {
    ::close(fd);
    return make_error(os_error_text(error));
  }
  // Some file systems (NFS, quotas) report a failed write only when the file is closed.
  if (::close(fd) != 0 && errno != EINTR) return make_error(os_error_text(errno));
  return ok_result();
}

// The producer writes the whole view in one call.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_new_file(path, [bytes](const FileWriter& write) { write(bytes); });
}

}  // namespace tavrix::platform
