#pragma once
// The page API scripts of the framework and of its plugins (generated from page_api/*.js).
#include <string>

namespace tavrix {
// Defines asTasks for the two below, which are each run within a function of their own after it.
const std::string& page_api_tasks_script();
const std::string& page_api_core_script();
// The framework's own end of the page API, run in a world of its own (holds the web channel).
const std::string& page_api_channel_script();
const std::string& notification_page_script();
const std::string& opener_page_script();
// With link interception on: new-window links of http, https, mailto and tel to the system.
const std::string& opener_link_interception_script();
const std::string& updater_page_script();
}  // namespace tavrix
