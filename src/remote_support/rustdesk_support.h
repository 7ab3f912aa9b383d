#pragma once
// The remote-support session behind the page command launch_rustdesk_support.
//
// host: this machine is to be helped. RustDesk's configuration gets the two options that make it
// ask the user before a session and accept the permanent password, RustDesk is restarted, and
// this machine's RustDesk ID is answered.
// viewer (any other mode): this machine helps another. RustDesk is restarted; with a remote ID
// its window is brought to the front and RustDesk connects to that ID.
//
// run_rustdesk_support blocks for many seconds (host mode at least 12 s unless an installed copy
// answers at once, viewer mode up to about 17 s) and must run on the async runtime's blocking
// pool. It keeps nothing between calls; two overlapping calls run side by side, each stopping and
// starting RustDesk on its own. The RustDesk processes it starts outlive it and the client.
// A stop request on `stop` (the runtime makes one when the client quits) ends every wait early;
// the call then returns an error at once and starts nothing more.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/payloads.h"
#include "base/result.h"
#include "remote_support/rustdesk_program.h"

namespace tavrix {

struct RustDeskPlaces {
  RustDeskSearchRoots roots;
  // RustDesk's configuration file; none when the user's configuration folder is unknown.
  std::optional<std::filesystem::path> config_file;
  // Installed copies asked for the ID before the found executable; the first that is a file is used.
  std::vector<std::filesystem::path> installed_copies;
  // The executable name of the RustDesk processes that a session stops.
  std::string image_name{platform::kRustDeskImageName};
};

// The places and names of this platform (configuration file and installed copies from the user's
// environment) around the client's own folders.
RustDeskPlaces rustdesk_places(RustDeskSearchRoots roots);

Result<RustDeskSupportSession> run_rustdesk_support(const RustDeskPlaces& places, std::string_view mode,
                                                    const std::optional<std::string>& remote_id,
                                                    std::stop_token stop = {});

// ---- the steps of a session, exposed for their tests ----

// One answer of the installed copy inside the ID loop: its ID, or none while `last_error` is
// brought up to date ("RustDesk ID parse failed: " and the condensed output; an output with no
// message leaves it as it was).
std::optional<std::string> take_installed_copy_answer(const Result<std::string>& answer,
                                                      std::optional<std::string>& last_error);

// The loop's final answer from the found executable, combined with the installed copy's last error.
Result<std::string> take_final_answer(const Result<std::string>& answer, const std::optional<std::string>& last_error);

// Host mode's ID loop, right after RustDesk's user interface was started: the installed copy every
// 300 ms until it answers an ID or 12 s have passed, then the found executable once.
Result<std::string> read_rustdesk_id(const std::filesystem::path& found,
                                     const std::vector<std::filesystem::path>& installed_copies, std::stop_token stop = {});

// Polls for RustDesk's window every 100 ms for up to 10 s.
Result<platform::ProgramWindow> wait_for_rustdesk_window(std::stop_token stop = {});

}  // namespace tavrix
