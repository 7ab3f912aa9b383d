#pragma once
// The scripts the page-load hook evaluates in the pages of windows `main` and `call`, carried
// inside the program (generated at build time from web/agent.js, web/mic-warmup.js and
// web/update-banner.js) and evaluated unchanged.
#include <string>

namespace tavrix {
const std::string& agent_script();
const std::string& mic_warmup_script();
const std::string& update_banner_script();
}  // namespace tavrix
