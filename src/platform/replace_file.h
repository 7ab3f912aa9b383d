#pragma once
// Replacing a file the user owns without ever leaving it half-written.
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tavrix::platform {

// Replaces the contents of `path` in one step: the bytes go to a new file in the same folder, which
// is flushed to stable storage and then renamed over `path`. Whatever fails (a full disk, a
// folder that takes no new file), `path` keeps its old contents, or stays absent, and no temporary
// file is left behind. A symbolic link at `path` is followed: its target is replaced and the link
// stays (a file the user keeps elsewhere and links to). With AtPath::name, `path` itself is
// replaced, whatever entry it is (a link, a FIFO): for a file of the client's own, which nothing
// else may be made to receive. An existing regular file keeps its permission bits; a new one
// gets 0666 less the umask. The error is the system error text ("… (os error N)").
enum class AtPath { link_target, name };
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                          AtPath replaced = AtPath::link_target);

}  // namespace tavrix::platform
