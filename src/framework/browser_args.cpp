/*
 * Builds the switches the web engine starts with. Each window's optional extra argument text is
 * split at spaces into separate arguments, and the framework's own site-isolation switch is put in
 * front of them.
 */
#include "framework/browser_args.h"

namespace tavrix {

std::vector<std::string> web_engine_arguments(const AppConfig& config) {
  std::vector<std::string> args;
  for (const auto& w : config.windows) {
    if (!w.additional_browser_args) continue;
    const std::string& text = *w.additional_browser_args;
    std::size_t start = 0;
    while (start < text.size()) {
      // Runs of spaces, and leading or trailing spaces, add no empty arguments because end equals
      // start there: " a  b " yields "a" and "b".
      auto end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  return args;
}

std::vector<std::string> web_engine_switches(const AppConfig& config) {
  std::vector<std::string> args = {"--site-per-process"};
  std::vector<std::string> configured = web_engine_arguments(config);
  args.insert(args.end(), configured.begin(), configured.end());
  return args;
}

}  // namespace tavrix
