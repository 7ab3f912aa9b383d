#include "server/store.h"

#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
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

// Reads the saved file's one JSON value (RFC 8259) from the whole text: only its top-level
// baseUrl string is decoded; everything else is checked for being well-formed JSON and nothing
// more, so a number of any size or a string escape of a lone surrogate half is as good as any.
// Nesting is followed with a stack of its own, so no file can exhaust the thread's stack.
class SavedFileReader {
 public:
  explicit SavedFileReader(std::string_view text) : text_(text) {}

  std::optional<std::string> base_url() {
    skip_space();
    std::optional<std::string> found;
    if (peek('{')) {
      found = top_object();
    } else if (peek('[')) {
      found = top_array();
    } else {
      return std::nullopt;
    }
    if (!found) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;  // nothing may follow the value, not even a NUL
    return found;
  }

 private:
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r'))
      ++pos_;
  }

  // {"baseUrl": "<address>", ...}: exactly one baseUrl member, a string.
  std::optional<std::string> top_object() {
    ++pos_;
    std::optional<std::string> address;
    int base_urls = 0;
    bool base_url_is_text = false;
    skip_space();
    if (take('}')) return std::nullopt;
    for (;;) {
      skip_space();
      auto key = string_value();
      if (!key) return std::nullopt;
      skip_space();
      if (!take(':')) return std::nullopt;
      skip_space();
      if (key->text && *key->text == kBaseUrlKey) {
        ++base_urls;
        if (peek('"')) {
          auto value = string_value();
          if (!value) return std::nullopt;
          base_url_is_text = value->text.has_value();
          address = std::move(value->text);
        } else {
          base_url_is_text = false;
          if (!any_value()) return std::nullopt;
        }
      } else if (!any_value()) {
        return std::nullopt;
      }
      skip_space();
      if (take('}')) break;
      if (!take(',')) return std::nullopt;
    }
    if (base_urls != 1 || !base_url_is_text) return std::nullopt;
    return address;
  }

  // ["<address>"]
  std::optional<std::string> top_array() {
    ++pos_;
    skip_space();
    auto value = string_value();
    if (!value || !value->text) return std::nullopt;
    skip_space();
    if (!take(']')) return std::nullopt;
    return std::move(value->text);
  }

  // A well-formed string at pos_; its text decoded unless it holds a lone surrogate half, which no
  // text can carry.
  struct StringValue {
    std::optional<std::string> text;
  };
  std::optional<StringValue> string_value() {
    if (!take('"')) return std::nullopt;
    std::string text;
    bool representable = true;
    for (;;) {
      if (pos_ >= text_.size()) return std::nullopt;
      const char c = text_[pos_++];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        text += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          auto unit = hex_unit();
          if (!unit) return std::nullopt;
          std::uint32_t code = *unit;
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t before = pos_;
            pos_ += 2;
            auto low = hex_unit();
            if (!low) return std::nullopt;
            if (*low >= 0xDC00 && *low <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = before;  // the next escape is read on its own
            }
          }
          if (code >= 0xD800 && code <= 0xDFFF) {
            representable = false;
          } else {
            append_utf8(text, static_cast<char32_t>(code));
          }
          break;
        }
        default:
          return std::nullopt;
      }
    }
    StringValue value;
    if (representable) value.text = std::move(text);
    return value;
  }

  std::optional<std::uint32_t> hex_unit() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      unit <<= 4;
      if (h >= '0' && h <= '9') unit |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') unit |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') unit |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return std::nullopt;
    }
    return unit;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, of any length.
  bool number() {
    take('-');
    if (take('0')) {
      // no further leading digit
    } else if (pos_ < text_.size() && text_[pos_] >= '1' && text_[pos_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // One value of any kind; containers are followed with an explicit stack.
  bool any_value() {
    std::vector<char> open;  // '{' or '['
    for (;;) {
      // A value is expected here (an object's member value or an array's element).
      skip_space();
      if (peek('{') || peek('[')) {
        const char bracket = text_[pos_++];
        skip_space();
        if (take(bracket == '{' ? '}' : ']')) {
          if (!after_value(open)) return false;
          if (open.empty()) return true;
          continue;
        }
        open.push_back(bracket);
        if (bracket == '{' && !member_key()) return false;
        continue;
      }
      if (peek('"')) {
        if (!string_value()) return false;
      } else if (peek('t')) {
        if (!word("true")) return false;
      } else if (peek('f')) {
        if (!word("false")) return false;
      } else if (peek('n')) {
        if (!word("null")) return false;
      } else if (!number()) {
        return false;
      }
      if (!after_value(open)) return false;
      if (open.empty()) return true;
    }
  }

  // `"key" :` inside an object.
  bool member_key() {
    skip_space();
    if (!string_value()) return false;
    skip_space();
    return take(':');
  }

  // After a value inside the open containers: closes what ends here, then stands before the next
  // value (a "," read, and an object's next key too). False on anything else.
  bool after_value(std::vector<char>& open) {
    for (;;) {
      if (open.empty()) return true;
      skip_space();
      const char bracket = open.back();
      if (take(bracket == '{' ? '}' : ']')) {
        open.pop_back();
        continue;
      }
      if (!take(',')) return false;
      return bracket == '[' || member_key();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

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
  if (!is_valid_utf8(contents)) return std::nullopt;
  SavedFileReader reader(contents);
  return reader.base_url();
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
