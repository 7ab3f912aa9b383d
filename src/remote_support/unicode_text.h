#pragma once
// Unicode operations the launcher needs beyond base/text.h. UTF-8 in and out; bytes that are not
// valid UTF-8 are read as U+FFFD.
#include <string>
#include <string_view>

namespace tavrix {

// `text` without White_Space code points at its start.
std::string_view trim_unicode_whitespace_start(std::string_view text);

// Lower case by Unicode's full case mappings (language-neutral, as the command's mode and
// RustDesk's file names need).
std::string to_lower_unicode(std::string_view text);

}  // namespace tavrix
