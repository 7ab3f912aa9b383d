#pragma once
// The Linux install step of an update. The package must already be verified: it is an
// executable installer (an ELF program, or a script starting with "#!"), written to a private
// temporary file (mode 0700) and started detached with the install-mode argument followed by the
// client's own arguments; then the client ends with exit code 0.
#include <string>
#include <vector>

#include "base/result.h"
#include "updater/updater.h"

namespace tavrix::updater {

// The installer's argument for an install mode: "passive" shows progress and asks nothing.
std::vector<std::string> install_mode_arguments(const std::string& mode);

// On success the process ends here, or the exit_process hook has asked for its end and it comes
// back without error.
Result<void> install_package(const std::string& package, const UpdaterSettings& settings);

}  // namespace tavrix::updater
