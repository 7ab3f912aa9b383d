#include "framework/browser_args.h"

#include <string_view>

namespace tavrix {

namespace {

constexpr std::string_view kDisableFeatures = "--disable-features=";

bool lists(std::string_view list, std::string_view feature) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == feature) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::vector<std::string> web_engine_arguments(const AppConfig& config) {
  std::vector<std::string> args;
  for (const auto& w : config.windows) {
    if (!w.additional_browser_args) continue;
    const std::string& text = *w.additional_browser_args;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  std::string* disabled = nullptr;
  for (auto& a : args)
    if (a.starts_with(kDisableFeatures)) disabled = &a;
  if (disabled) {
    std::string_view list = std::string_view(*disabled).substr(kDisableFeatures.size());
    if (lists(list, "AudioServiceSandbox") && !lists(list, "AudioServiceOutOfProcess"))
      disabled->append(list.empty() ? "AudioServiceOutOfProcess" : ",AudioServiceOutOfProcess");
  }
  return args;
}

}  // namespace tavrix
