/*
 * Thin wrappers over POSIX descriptors: each open adds close-on-exec and retries on EINTR, and
 * reads and writes loop until done. OutputFile owns one descriptor and sets it to -1 on move or
 * close, so that descriptor is closed once.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavrix::platform {
namespace {

// Callers need not pass O_CLOEXEC; it is added here so a started program does not inherit these
// descriptors.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The close result is deliberately dropped: on Linux the descriptor is gone either way, and
// retrying could close a descriptor another thread just opened.
void close_quietly(int fd) { (void)::close(fd); }

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string contents;
  char chunk[16384];
  for (;;) {
    // Reads until end of file in 16 KiB chunks. A folder opens, but its read fails, which gives
    // none.
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      close_quietly(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    contents.append(chunk, static_cast<std::size_t>(n));
  }
  close_quietly(fd);
  return contents;
}

std::optional<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return std::nullopt;
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The guard keeps self-assignment from closing the descriptor it is about to keep.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

bool OutputFile::write_all(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // no progress: give up rather than spin
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A closed or moved-from file reports false rather than calling fsync on -1.
bool OutputFile::sync() { return fd_ >= 0 && ::fsync(fd_) == 0; }

void OutputFile::close() {
  if (fd_ >= 0) close_quietly(std::exchange(fd_, -1));
}

bool sync_existing_file(const std::filesystem::path& path) {
  int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  close_quietly(fd);
  return synced;
}

// unlink refuses folders, empty ones included.
bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace tavrix::platform
