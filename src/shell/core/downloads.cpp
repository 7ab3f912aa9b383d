/*
 * Finds the user's Downloads folder from an ordered list of candidates and chooses names there
 * that never replace an entry. Files arrive either by decoding base64 data or by moving a finished
 * web-view download out of a private workspace. Every system access apart from the file system
 * goes through DownloadsSystem, and nothing is kept between calls. Both commands start with
 * prepared_downloads_folder. A web download runs make_download_workspace, then the engine writes
 * download_workspace_file, then keep_finished_download and remove_download_workspace. Choosing a
 * name and writing are separate steps, so the platform writes that refuse an existing entry close
 * the gap between them.
 */
#include "shell/core/downloads.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "base/base64.h"
#include "base/text.h"
#include "platform/new_file.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

// The decoded bytes go to the file in pieces of this size.
constexpr std::size_t kDecodePieceBytes = 1u << 20;

// The first entry whose name matches exactly wins; the comparison is case-sensitive.
std::optional<std::string> env_value(const Environment& environment, std::string_view name) {
  for (const auto& [key, value] : environment)
    if (key == name) return value;
  return std::nullopt;
}

// Paths as text for the pages: invalid UTF-8 (possible in folder names) becomes U+FFFD.
std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Any directory entry at all, a dangling link included: a name that is taken in any way is never
// used for a new file.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as taken. A status that cannot
  // be read makes the name count as free.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool is_existing_directory(const fs::path& path) {
  std::error_code ec;
  // Follows links, and treats any error as not a directory.
  return fs::is_directory(path, ec);
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

std::string numbered_name(std::string_view stem, unsigned n, std::string_view extension_text) {
  std::string name(stem);
  name += " (";
  name += std::to_string(n);
  name += ")";
  name += extension_text;
  return name;
}

// How many names a finished download tries when each one it chose was taken just before.
constexpr int kKeepAttempts = 64;

}  // namespace

Result<fs::path> prepared_downloads_folder(const DownloadsSystem& system) {
  auto folder = downloads_dir(system);
  if (!folder) return make_error(kDownloadsFolderNotFound);
  std::error_code ec;
  // A status error and a missing folder both lead to creation. downloads_dir returns only existing
  // folders, so this covers one removed between the lookup and here.
  if (const fs::file_status st = fs::status(*folder, ec); ec || !fs::exists(st)) {
    std::error_code create_error;
    fs::create_directories(*folder, create_error);
    if (create_error) return make_error(os_error_text(create_error.value()));
  }
  return canonical_or_same(*folder);
}

Result<fs::path> make_download_workspace(const fs::path& folder) {
  std::string pattern = (folder / (std::string(kDownloadWorkspacePrefix) + "XXXXXX")).native();
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, so on success pattern holds the
  // created folder's path; on failure errno gives the reason.
  if (::mkdtemp(pattern.data()) == nullptr) return make_error(os_error_text(errno));
  return fs::path(pattern);
}

fs::path download_workspace_file(const fs::path& workspace) { return workspace / "download"; }

std::string web_download_file_name(const std::optional<std::string>& suggested_name) {
  const std::string name = download_file_name(suggested_name);
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t from = pos;
    // Decodes one code point and advances pos. Kept characters are copied as their original bytes,
    // so "a\tb" becomes "a_b" and multi-byte characters stay intact.
    const char32_t c = next_code_point(name, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += '_';
    else out.append(name, from, pos - from);
  }
  return out;
}

Result<SavedDownload> keep_finished_download(const fs::path& folder, const fs::path& file,
                                             const std::optional<std::string>& suggested_name,
                                             std::chrono::system_clock::time_point now) {
  const std::string name = web_download_file_name(suggested_name);
  // Each attempt picks a fresh free name. The move either fails, which ends the save, or reports
  // false when the name was taken after free_download_target looked, which retries. After 64 such
  // races the result is the EEXIST text.
  for (int attempt = 0; attempt < kKeepAttempts; ++attempt) {
    const fs::path target = free_download_target(folder, name, now);
    auto moved = platform::move_to_new_name(file, target);
    if (!moved) return make_error(moved.error());
    if (!*moved) continue;
    SavedDownload saved;
    saved.name = target.has_filename() ? path_text(target.filename()) : name;
    saved.path = path_text(target);
    return saved;
  }
  return make_error(os_error_text(EEXIST));
}

void remove_download_workspace(const fs::path& workspace) {
  std::error_code ec;
  fs::remove_all(workspace, ec);
}

std::string expand_environment_references(std::string_view text, const Environment& environment) {
  std::string out(text);
  for (const auto& [name, value] : environment) {
    const std::string reference = "%" + name + "%";
    std::string next;
    std::size_t from = 0;
    // Copies the text between matches into next. A match always moves from past the reference,
    // which is at least two characters, so from stays 0 only when nothing matched and out is then
    // left unchanged. With A="x%B%" and B="y", "%A%" becomes "x%B%" and then "xy".
    for (std::size_t at; (at = out.find(reference, from)) != std::string::npos; from = at + reference.size()) {
      next.append(out, from, at - from);
      next += value;
    }
    if (from == 0) continue;
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::optional<std::string> parse_reg_query_value(std::string_view output, std::string_view value_name) {
  const std::string text = utf8_lossy(output);
  std::size_t start = 0;
  // The <= lets an empty text, and the piece after a final newline, each be examined once. The
  // break after the last piece ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(value_name) != std::string_view::npos) {
      // REG_EXPAND_SZ is tried first. A line that names the value but has nothing after its type
      // is skipped, and the search goes on to later lines.
      for (std::string_view marker : {std::string_view("REG_EXPAND_SZ"), std::string_view("REG_SZ")}) {
        const std::size_t at = line.find(marker);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = trim_unicode_whitespace(line.substr(at + marker.size()));
        if (!rest.empty()) return std::string(rest);
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> parse_xdg_user_dir(std::string_view output, const std::optional<std::string>& home) {
  const std::string text = utf8_lossy(output);
  std::string_view line(text);
  if (const std::size_t end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  line = trim_unicode_whitespace(line);
  if (line.empty()) return std::nullopt;
  fs::path path{std::string(line)};
  if (home && !home->empty()) {
    // xdg-user-dir answers the home folder itself when no Downloads folder is configured.
    auto normal = [](const fs::path& p) {
      fs::path n = p.lexically_normal();
      // Drops a trailing separator so "/home/u/" and "/home/u" compare equal. A root such as "/"
      // has no relative part and stays as it is.
      return n.has_relative_path() && !n.has_filename() ? n.parent_path() : n;
    };
    if (normal(path) == normal(fs::path(*home))) return std::nullopt;
  }
  return path;
}

std::optional<fs::path> downloads_dir_from_registry(const DownloadsSystem& system, std::string_view value_name) {
  if (!system.run_program) return std::nullopt;
  auto output = system.run_program({"reg", "query", kDownloadsRegistryKey, "/v", std::string(value_name)});
  if (!output) return std::nullopt;
  auto raw = parse_reg_query_value(*output, value_name);
  if (!raw) return std::nullopt;
  // A stored value such as "%USERPROFILE%\Downloads" is expanded with system.environment.
  return fs::path(expand_environment_references(*raw, system.environment));
}

std::vector<fs::path> downloads_dir_candidates(const DownloadsSystem& system) {
  std::vector<fs::path> candidates;
  const auto home = env_value(system.environment, "HOME");
  // Without run_program, the desktop and registry sources drop out and only the environment
  // candidates remain.
  if (system.run_program) {
    if (auto output = system.run_program({"xdg-user-dir", "DOWNLOAD"}))
      if (auto dir = parse_xdg_user_dir(*output, home)) candidates.push_back(*dir);
  }
  for (const char* value : {kDownloadsKnownFolderValue, kDownloadsRegistryValue})
    if (auto dir = downloads_dir_from_registry(system, value)) candidates.push_back(*dir);
  for (const char* variable : {"USERPROFILE", "OneDrive"})
    if (auto base = env_value(system.environment, variable)) candidates.push_back(fs::path(*base) / "Downloads");
  const auto drive = env_value(system.environment, "HOMEDRIVE");
  const auto home_path = env_value(system.environment, "HOMEPATH");
  if (drive && home_path) {
    // A rooted HOMEPATH after "C:" means that drive's folder, as Windows joins them.
    const bool rooted = !home_path->empty() && (home_path->front() == '\\' || home_path->front() == '/');
    // Joining as text keeps the drive: "C:" and "\Users\ana" give "C:\Users\ana". path's / could
    // treat that rooted right side as replacing the left. A relative HOMEPATH is joined normally.
    fs::path joined = rooted ? fs::path(*drive + *home_path) : fs::path(*drive) / *home_path;
    candidates.push_back(joined / "Downloads");
  }
  // An empty HOME is skipped rather than giving the relative path "Downloads".
  if (home && !home->empty()) candidates.push_back(fs::path(*home) / "Downloads");
  return candidates;
}

std::optional<fs::path> downloads_dir(const DownloadsSystem& system) {
  // All candidates are computed first, so every source program runs even when an early candidate
  // wins.
  for (const fs::path& candidate : downloads_dir_candidates(system))
    if (is_existing_directory(candidate)) return candidate;
  return std::nullopt;
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Characters are dropped, not replaced: "a:b?.txt" becomes "ab.txt".
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        break;
      default:
        out += c;
    }
  }
  return out;
}

NameParts split_file_name(std::string_view name) {
  NameParts parts;
  if (name.empty() || name == "." || name == "..") return parts;
  // "archive.tar.gz" splits into "archive.tar" and ".gz". ".bashrc" has its dot first and is a
  // stem on its own.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    parts.stem = std::string(name);
    return parts;
  }
  parts.stem = std::string(name.substr(0, dot));
  parts.extension_text = std::string(name.substr(dot));
  return parts;
}

std::string download_file_name(const std::optional<std::string>& file_name) {
  const std::string given = file_name.value_or("download.bin");
  std::string name = sanitize_file_name(trim_unicode_whitespace(given));
  // The second pass trims what the first removal exposed. ": report.pdf" keeps its space after the
  // first trim, loses the colon, and only the second trim gives "report.pdf".
  name = sanitize_file_name(trim_unicode_whitespace(name));
  if (trim_unicode_whitespace(name).empty()) return "download.bin";
  return name;
}

fs::path free_download_target(const fs::path& folder, std::string_view name,
                              std::chrono::system_clock::time_point now) {
  fs::path target = folder / std::string(name);
  if (!entry_exists(target)) return target;
  const NameParts parts = split_file_name(name);
  std::string stem = parts.stem.value_or("");
  // A name like ".." has no stem, so numbering uses "download": "download (1)".
  if (trim_unicode_whitespace(stem).empty()) stem = "download";
  for (unsigned n = 1; n <= 999; ++n) {
    fs::path numbered = folder / numbered_name(stem, n, parts.extension_text);
    if (!entry_exists(numbered)) return numbered;
  }
  // A clock set before 1970 gives a negative count, which is clamped to 0 so no minus sign appears
  // in the name.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return folder / (stem + "-" + std::to_string(seconds < 0 ? 0 : seconds) + parts.extension_text);
}

std::optional<fs::path> find_downloaded_file(const fs::path& folder, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string cleaned = sanitize_file_name(trim_unicode_whitespace(*name));
  // A NUL cannot be part of any entry's name; the system calls would see a shorter name instead.
  if (cleaned.empty() || cleaned.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path exact = folder / cleaned;
  // exists with an error code reports false on failure, so an entry that cannot be read is passed
  // over.
  if (fs::exists(exact, ec)) return exact;
  const NameParts parts = split_file_name(cleaned);
  if (!parts.stem) return std::nullopt;
  // Only the first 20 numbered forms are probed directly; higher numbers are left to the scan
  // below.
  for (unsigned i = 1; i <= 20; ++i) {
    const fs::path numbered = folder / numbered_name(*parts.stem, i, parts.extension_text);
    if (fs::exists(numbered, ec)) return numbered;
  }
  // A listing that fails part-way (a disk error, the folder removed meanwhile) ends the search
  // with what it found so far; the non-throwing increment reports such a failure through `ec`.
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_error;
    if (!entry.is_regular_file(entry_error)) continue;
    const std::string file = entry.path().filename().native();
    // Only the prefix and suffix are checked: for "a.txt", both "a (57).txt" and "abc.txt"
    // qualify. Only a strictly newer time replaces the best, so ties keep the first one listed.
    if (!file.starts_with(*parts.stem) || !file.ends_with(parts.extension_text)) continue;
    const auto time = fs::last_write_time(entry.path(), entry_error);
    if (entry_error) continue;
    if (!best || time > best_time) {
      best = entry.path();
      best_time = time;
    }
  }
  return best;
}

Result<SavedDownload> save_downloaded_file(const DownloadsSystem& system,
                                           const std::optional<std::string>& file_name,
                                           std::string_view data_base64) {
  auto folder = prepared_downloads_folder(system);
  if (!folder) return make_error(folder.error());
  const std::string name = download_file_name(file_name);
  const fs::path target = free_download_target(*folder, name, system.now());

  std::string_view encoded = data_base64;
  // Everything up to the first comma is dropped, so a data URL such as
  // "data:application/pdf;base64,..." works as well as bare base64.
  if (const std::size_t comma = encoded.find(','); comma != std::string_view::npos)
    encoded = encoded.substr(comma + 1);
  // Judged whole before the file exists, then decoded straight into it a piece at a time: a
  // large download is never held decoded.
  if (auto checked = base64_check(encoded); !checked) return make_error(checked.error());
  auto written = platform::write_new_file(target, [encoded](const platform::FileWriter& write) {
    base64_decode_checked(encoded, kDecodePieceBytes, write);
  });
  if (!written) return make_error(written.error());
  SavedDownload saved;
  saved.name = target.has_filename() ? path_text(target.filename()) : name;
  saved.path = path_text(target);
  return saved;
}

Result<void> open_downloads_folder_with(const DownloadsSystem& system, const std::optional<std::string>& file_name) {
  auto folder = prepared_downloads_folder(system);
  if (!folder) return make_error(folder.error());
  // Only a non-blank name makes the call wait; without one, the first search decides.
  const bool named = file_name && !trim_unicode_whitespace(*file_name).empty();
  const auto deadline = std::chrono::steady_clock::now() + system.wait_limit;
  auto found = find_downloaded_file(*folder, file_name);
  // Polls every wait_step until the file appears or wait_limit passes on the steady clock. With
  // the defaults, that is about 20 more searches over five seconds.
  while (!found && named && std::chrono::steady_clock::now() < deadline) {
    system.sleep(system.wait_step);
    found = find_downloaded_file(*folder, file_name);
  }
  // A found file is shown selected. When that is not possible, or nothing was found, the folder
  // itself is opened and its result is returned.
  if (found && system.show_file(canonical_or_same(*found))) return ok_result();
  return system.open_folder(*folder);
}

}  // namespace tavrix
