#pragma once
// The saved server address and the address in effect.
//
// The address lives in server.json in the application configuration folder, with a byte copy in
// server.json.bak; a save writes server.json.tmp first and moves it into place. Nothing is cached:
// every load reads the files again, so a save (or a hand edit) counts at the next use everywhere.
// Nothing is locked either; the save's order of steps keeps every intermediate state loadable (a
// load between the delete and the rename finds the backup).
//
// Threads: all functions may run on any thread. Loads run on the event-loop thread, the blocking
// pool and the workers; saves run on a worker inside desktop_set_server_url.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrix {

// The application configuration folder as the framework resolves it (pass
// platform::app_config_dir()); none when it cannot be resolved, and then there is no file path.
using ConfigFolder = std::optional<std::filesystem::path>;

// <folder>/server.json, or none without a folder.
std::optional<std::filesystem::path> server_config_path(const ConfigFolder& folder);

// The address in effect: the normalised baseUrl of server.json, else of server.json.bak, else
// the built-in tavrix::build::kDefaultServerBaseUrl. Never fails, never writes.
std::string load_server_base_url(const ConfigFolder& folder);

// The exact bytes of a saved server.json holding `address`: two-space pretty JSON with no
// trailing line feed. Fails only when the address is not valid UTF-8.
Result<std::string> saved_server_file_contents(std::string_view address);

// The baseUrl that saved file contents carry (before normalisation), or none when the contents are
// not usable: not UTF-8, a byte-order mark, anything but JSON whitespace around the one value (a
// NUL byte included), JSON that is not well-formed anywhere, a baseUrl that is missing, repeated
// or not a string. An array holding exactly that one string also counts. Other members are only
// checked for being well-formed JSON.
std::optional<std::string> read_saved_base_url(std::string_view contents);

// Stores an address the caller has already normalised (it is not checked here). On failure,
// exactly one of eight messages for the user, from the first step that fails; a failure of the
// final backup copy is reported although server.json already holds the new address.
Result<void> save_server_base_url(const ConfigFolder& folder, std::string_view address);

}  // namespace tavrix
