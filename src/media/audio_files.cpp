#include "media/audio_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/base64.h"
#include "base/text.h"
#include "media/recordings_folder.h"

namespace tavrix {
namespace {

// The file name's extension: the text after its last dot, a leading dot not counting.
std::string extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The trimmed page path, refused unless it is an audio path inside the recordings folder or empty.
Result<std::filesystem::path> page_audio_path(std::string_view text,
                                              const Result<std::filesystem::path>& local_data,
                                              std::string* mime) {
  const std::filesystem::path path{std::string(trim_unicode_whitespace(text))};
  auto type = audio_mime_for_path(without_trailing_separators(path));
  if (!type) return make_error(type.error());
  if (mime) *mime = *type;
  // An empty path names nothing on the disk: it goes on to fail as a missing file does (a read at
  // its metadata, a delete as already done) rather than as a path outside the folder.
  if (path.empty()) return path;
  auto folder = recordings_folder(local_data);
  if (!folder) return make_error(folder.error());
  if (auto inside = check_inside_recordings(path, *folder); !inside) return make_error(inside.error());
  // Kept as given: "…/memo.wav/" names a folder to the disk, which answers for it.
  return path;
}

}  // namespace

Result<std::string> audio_mime_for_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // A name that is not valid text counts as having no extension.
  if (!is_valid_utf8(name)) return std::string("audio/wav");
  const std::string ext = extension_of(path);
  if (ext.empty()) return std::string("audio/wav");
  if (ext == "webm") return std::string("audio/webm");
  if (ext == "wav") return std::string("audio/wav");
  if (ext == "m4a") return std::string("audio/mp4");
  if (ext == "mp3") return std::string("audio/mpeg");
  if (ext == "ogg") return std::string("audio/ogg");
  return make_error("unsupported audio file");
}

Result<DesktopAudioFile> read_desktop_audio_file(std::string_view text,
                                                 const Result<std::filesystem::path>& local_data) {
  std::string mime;
  auto path = page_audio_path(text, local_data, &mime);
  if (!path) return make_error(path.error());
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  if (ec) return make_error("failed to read audio metadata: " + os_error_text(ec.value()));
  if (!std::filesystem::is_regular_file(status)) return make_error("audio path is not a file");
  const auto size = std::filesystem::file_size(*path, ec);
  if (ec) return make_error("failed to read audio metadata: " + os_error_text(ec.value()));
  if (size > kAudioFileSizeLimit) return make_error("audio file is too large");

  // The file may change between the size above and the read below (or report a size that is not
  // its length at all): it is read to its end, within the limit, and the answer describes the
  // bytes it carries.
  const int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return make_error("failed to read audio file: " + os_error_text(errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return make_error("audio path is not a file");  // replaced by something else meanwhile
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return make_error("failed to read audio file: " + os_error_text(error));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kAudioFileSizeLimit) {
      ::close(fd);
      return make_error("audio file is too large");
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);

  DesktopAudioFile file;
  const std::string name = without_trailing_separators(*path).filename().string();
  file.name = name.empty() || !is_valid_utf8(name) ? std::string("voice.wav") : name;
  // Handed over once: the page owns the audio now. A file that cannot be removed is still given.
  std::filesystem::remove(*path, ec);
  file.mime_type = mime;
  file.data_base64 = base64_encode(bytes);
  file.size = bytes.size();
  return file;
}

Result<void> delete_desktop_audio_file(std::string_view text,
                                       const Result<std::filesystem::path>& local_data) {
  auto path = page_audio_path(text, local_data, nullptr);
  if (!path) return make_error(path.error());
  // Files only: unlink never removes a folder, not even an empty one named like an audio file.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return make_error("failed to delete audio file: " + os_error_text(errno));
  }
  return ok_result();
}

}  // namespace tavrix
