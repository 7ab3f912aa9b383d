#pragma once
// File operations whose failure must be seen exactly (a short read, a failed flush to disk), which
// the standard streams blur. Every function reports failure through its return value only; callers
// choose their own messages, so no system error text leaves this layer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::platform {

// The whole contents of a file; none when it cannot be opened or any read fails (a folder, for
// instance). Follows symbolic links.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// A file opened for writing. Move-only; the destructor closes it. Not shared between threads.
class OutputFile {
 public:
  // Creates the file, or truncates an existing one (mode 0666 before the umask).
  static std::optional<OutputFile> create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes every byte, retrying short writes; false on the first failure.
  bool write_all(std::string_view bytes);
  // Flushes data and metadata to stable storage.
  bool sync();
  // Closes now. A failure to close is not reported: whoever needs durability calls sync() first.
  void close();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens an existing file and flushes it to stable storage; false when either fails.
bool sync_existing_file(const std::filesystem::path& path);

// Removes one directory entry that is not a folder (std::filesystem::remove would also remove an
// empty folder).
bool remove_file(const std::filesystem::path& path);

}  // namespace tavrix::platform
