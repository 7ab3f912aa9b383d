#pragma once
// Reading what RustDesk prints and editing its configuration text. Pure functions of their
// arguments; they cannot fail.
//
// All of them see a text as lines: split at each line feed, a carriage return directly before it
// going with it; a final line feed starts no further line; an empty text has no lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

std::vector<std::string_view> split_lines(std::string_view text);

// The ASCII digits 0-9 of the text in their order; every other character, digits of other
// scripts too, is dropped.
std::string keep_ascii_digits(std::string_view text);

// This machine's RustDesk ID in RustDesk's output: the digits of the first line that, trimmed,
// holds more than five ASCII digits. So "123 456 789" gives "123456789", "ID: 123456789" gives
// "123456789", and a line of five digits is passed over.
std::optional<std::string> parse_rustdesk_id(std::string_view output);

// Walks the lines of an output, yielding each trimmed line that carries a message: empty lines
// and RustDesk's progress lines (beginning with "skip " or "executing ", exactly so) are skipped.
class MeaningfulOutputLines {
 public:
  explicit MeaningfulOutputLines(std::string_view output);
  std::optional<std::string_view> next_meaningful_output_line();

 private:
  std::vector<std::string_view> lines_;
  std::size_t next_ = 0;
};

// The meaningful lines of an output joined with one line feed between two lines, for an error
// message; empty when the output has none.
std::string clean_rustdesk_output(std::string_view output);

// Puts `line` in place of every line that sets `key` ("key = ..." after any indentation; the key
// compared byte for byte), or appends it when none does. The result always ends with a line feed
// and has plain line-feed line ends. Comments and TOML tables are not interpreted.
void set_rustdesk_option(std::string& config, std::string_view key, std::string_view line);

}  // namespace tavrix
