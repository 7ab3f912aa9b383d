#include "server/store.h"

#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "platform/files.h"
#include "server/normalize.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBaseUrlKey = "baseUrl";

// The file's extension "json" becomes "json.<suffix>", as the backup and temporary names require.
fs::path sibling_with_extension(const fs::path& file, std::string_view suffix) {
  fs::path result = file;
  result.replace_extension(fs::path(".json." + std::string(suffix)));
  return result;
}

std::optional<std::string> usable_address_in(const fs::path& file) {
  auto contents = platform::read_whole_file(file);
  if (!contents) return std::nullopt;
  auto base_url = read_saved_base_url(*contents);
  if (!base_url) return std::nullopt;
  auto normalised = normalize_server_url(*base_url);
  if (!normalised) return std::nullopt;
  return std::move(normalised).value();
}

// Two pages may set the address at once; without this both would write the same temporary file.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<fs::path> server_config_path(const ConfigFolder& folder) {
  if (!folder) return std::nullopt;
  return *folder / "server.json";
}

std::string load_server_base_url(const ConfigFolder& folder) {
  auto path = server_config_path(folder);
  if (!path) return build::kDefaultServerBaseUrl;
  for (const fs::path& candidate : {*path, sibling_with_extension(*path, "bak")}) {
    if (auto address = usable_address_in(candidate)) return *address;
  }
  return build::kDefaultServerBaseUrl;
}

Result<std::string> saved_server_file_contents(std::string_view address) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record[std::string(kBaseUrlKey)] = std::string(address);
  try {
    return record.dump(2);
  } catch (const nlohmann::json::exception&) {
    // Only invalid UTF-8 in the address gets here.
    return make_error("Не удалось подготовить настройки сервера.");
  }
}

std::optional<std::string> read_saved_base_url(std::string_view contents) {
  // The JSON library would skip a byte-order mark; a saved file never has one, so it is refused.
  if (contents.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  // A repeated member would silently overwrite the first one, so top-level keys are counted while
  // parsing.
  int base_url_keys = 0;
  auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        parsed.get_ref<const std::string&>() == kBaseUrlKey) {
      ++base_url_keys;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(contents, count_keys, /*allow_exceptions=*/false);
  if (value.is_discarded() || base_url_keys > 1) return std::nullopt;

  const nlohmann::json* base_url = nullptr;
  if (value.is_object()) {
    auto it = value.find(std::string(kBaseUrlKey));
    if (it != value.end()) base_url = &*it;
  } else if (value.is_array() && value.size() == 1) {
    base_url = &value.front();
  }
  if (base_url == nullptr || !base_url->is_string()) return std::nullopt;
  return base_url->get<std::string>();
}

Result<void> save_server_base_url(const ConfigFolder& folder, std::string_view address) {
  std::lock_guard lock(save_mutex());

  auto path = server_config_path(folder);
  if (!path) return make_error("Не удалось определить папку настроек приложения.");

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return make_error("Не удалось создать папку настроек приложения.");

  auto contents = saved_server_file_contents(address);
  if (!contents) return make_error(contents.error());

  const fs::path tmp_path = sibling_with_extension(*path, "tmp");
  const fs::path backup_path = sibling_with_extension(*path, "bak");

  {
    auto tmp = platform::OutputFile::create(tmp_path);
    if (!tmp) return make_error("Не удалось открыть файл настроек для записи.");
    if (!tmp->write_all(*contents) || !tmp->sync()) {
      tmp->close();
      return make_error("Не удалось надежно сохранить настройки сервера.");
    }
    tmp->close();
  }

  if (fs::exists(*path, ec)) {
    // The backup keeps the previous address through the window between delete and rename; if
    // the copy fails the older backup stays, which is still a loadable address.
    fs::copy_file(*path, backup_path, fs::copy_options::overwrite_existing, ec);
    if (!platform::remove_file(*path)) {
      return make_error("Не удалось обновить сохраненный адрес сервера.");
    }
  }

  fs::rename(tmp_path, *path, ec);
  if (ec) return make_error("Не удалось завершить сохранение адреса сервера.");

  fs::copy_file(*path, backup_path, fs::copy_options::overwrite_existing, ec);
  if (ec) return make_error("Не удалось создать резервную копию настроек сервера.");

  // The new address is already in place; a backup that did not reach the disk is not worth a
  // failure.
  (void)platform::sync_existing_file(backup_path);
  return ok_result();
}

}  // namespace tavrix
