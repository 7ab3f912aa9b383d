#pragma once
// Writing a file that must not exist yet.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace tavrix::platform {

// Creates `path` as a new file (never replacing or following an existing entry, a dangling link
// included) and writes every byte. A name whose last component holds a control character
// (U+0000 to U+001F) is refused before anything is created, as the file systems of the other
// desktop platforms refuse it; a NUL would otherwise cut the name short. The error is the system
// error text ("… (os error N)"). A write that fails part-way leaves the partial file in place.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// The same, with the bytes made while they are written: `produce` hands them over in order to the
// writer it is given, which answers false once a write has failed (produce should then stop).
using FileWriter = std::function<bool(std::string_view bytes)>;
Result<void> write_new_file(const std::filesystem::path& path,
                            const std::function<void(const FileWriter& write)>& produce);

// Gives the file at `from` the name `to` on the same file system in one step, never replacing an
// entry at `to` (a dangling link included) and with the control-character rule above. Answers
// false, with nothing changed, when `to` is taken; the error is the system error text.
Result<bool> move_to_new_name(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavrix::platform
