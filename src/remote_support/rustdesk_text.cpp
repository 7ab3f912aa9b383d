/*
 * Splits RustDesk's output and configuration text into line views, then filters or rewrites them:
 * parse_rustdesk_id and clean_rustdesk_output walk split_lines, and set_rustdesk_option rebuilds
 * the whole configuration from it. The views point into the caller's text, so that text must
 * outlive the returned vectors and any MeaningfulOutputLines built on it.
 */
#include "remote_support/rustdesk_text.h"

#include "base/text.h"
#include "remote_support/unicode_text.h"

namespace tavrix {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is dropped only before a line feed; an unterminated last line keeps its
    // trailing one.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // With no line feed left this is the last line; "a\n" stops at the empty check instead, giving
    // one line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string keep_ascii_digits(std::string_view text) {
  std::string digits;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') digits.push_back(ch);
  }
  return digits;
}

std::optional<std::string> parse_rustdesk_id(std::string_view output) {
  for (std::string_view line : split_lines(output)) {
    std::string digits = keep_ascii_digits(trim_unicode_whitespace(line));
    // All digits of the line count, wherever they stand: "v1.2 build 3456" gives "123456".
    if (digits.size() > 5) return digits;
  }
  return std::nullopt;
}

MeaningfulOutputLines::MeaningfulOutputLines(std::string_view output) : lines_(split_lines(output)) {}

std::optional<std::string_view> MeaningfulOutputLines::next_meaningful_output_line() {
  while (next_ < lines_.size()) {
    std::string_view line = trim_unicode_whitespace(lines_[next_++]);
    // The prefixes are tested after trimming, so indented progress lines are skipped too.
    if (line.empty() || line.starts_with("skip ") || line.starts_with("executing ")) continue;
    return line;
  }
  return std::nullopt;
}

std::string clean_rustdesk_output(std::string_view output) {
  MeaningfulOutputLines lines(output);
  std::string joined;
  while (auto line = lines.next_meaningful_output_line()) {
    if (!joined.empty()) joined.push_back('\n');
    joined.append(*line);
  }
  return joined;
}

void set_rustdesk_option(std::string& config, std::string_view key, std::string_view line) {
  std::vector<std::string_view> out;
  bool replaced = false;
  for (std::string_view current : split_lines(config)) {
    std::string_view probe = trim_unicode_whitespace_start(current);
    // The '=' test keeps key "a" from matching a line "ab = 1".
    if (probe.starts_with(key) && trim_unicode_whitespace_start(probe.substr(key.size())).starts_with('=')) {
      out.push_back(line);
      replaced = true;
    } else {
      out.push_back(current);
    }
  }
  if (!replaced) out.push_back(line);
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result.push_back('\n');
    result.append(out[i]);
  }
  // An empty config becomes `line` plus a line feed.
  if (result.empty() || !result.ends_with('\n')) result.push_back('\n');
  // The views in `out` point into `config`, so `result` must be fully built before `config` is
  // replaced.
  config = std::move(result);
}

}  // namespace tavrix
