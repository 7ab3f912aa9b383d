/*
 * Turns parsed JSON values into the four command-argument records, and turns result records into
 * compact JSON text. Each reader runs read_fields against a constant FieldSpec table. read_fields
 * checks keys, types, duplicates and array length, and returns one pointer per field; small
 * converters then build the record from those pointers. Refusals are worded through invalid_type,
 * invalid_value and invalid_length, which describe the offending value with unexpected, float_text
 * and quoted. Writers build ordered_json so keys keep the listed order, and every writer except
 * the two literals goes through dump.
 */
#include "base/payloads.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <span>

#include "base/text.h"

namespace tavrix {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- the reader's messages ----
// The wording is the one JSON readers of this family use everywhere: "invalid type: {what was
// found}, expected {what was wanted}", and so on.

// The shortest text that reads back as the same double, in plain notation between 1e-5 and 1e16
// and in exponent notation outside, always with a decimal point or an exponent ("30.0", "1e300").
std::string float_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::array<char, 64> buf{};
  // std::to_chars with a format but no precision gives the shortest digits that round-trip, and 64
  // chars is ample for any double; for example, 30.0 gives "3e+01".
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific).ptr;
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  // Collects the mantissa digits without the point, so "1.5e-07" gives "15".
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  // std::from_chars does not accept a leading '+', so it is stepped over, while a '-' is parsed as
  // the sign; "e+01" reads as 1.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // exponent of the last digit
  // Whole numbers up to 16 digits are padded with zeros. Trace for 30.0: digits "3", exponent 1,
  // kk 2, k 1, giving "3" + "0" + ".0" = "30.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A text as it is quoted in messages: in double quotes, with quotes, backslashes and control
// characters escaped (\t \r \n \0, others as \u{hex}).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // next_code_point advances pos, so each pass handles one code point, and [start, pos) are its
  // bytes in the input.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
            (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
            (c >= 0x0300 && c <= 0x036F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(text, start, pos - start);
        }
    }
  }
  return out + "\"";
}

// Describes the found value for a message. A float 30 reads "floating point `30.0`", while the
// integer 30 reads "integer `30`". The discarded type falls through to "unit value".
std::string unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unit value";
}

Error invalid_type(const json& value, std::string_view expected) {
  return make_error("invalid type: " + unexpected(value) + ", expected " + std::string(expected));
}
Error invalid_value(const json& value, std::string_view expected) {
  return make_error("invalid value: " + unexpected(value) + ", expected " + std::string(expected));
}
// Used only by the array form, once for a short array and once for a long one.
Error invalid_length(std::size_t length, std::string_view expected) {
  return make_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// ---- generic record reading ----

enum class Kind { Text, OptionalText, OptionalBool, OptionalU32 };

// key is the name used in messages, even when the value arrived under other_key.
struct FieldSpec {
  std::string_view key;
  std::string_view other_key;  // empty when the field has only one key
  Kind kind;
};

// Only Text fields must be present. The optional kinds may be absent or null.
bool required(Kind kind) { return kind == Kind::Text; }

// Null passes for every optional kind but not for Text, so {"title":null} gives "invalid type:
// null, expected a string".
std::optional<Error> check_value(const json& value, Kind kind) {
  switch (kind) {
    case Kind::Text:
      if (!value.is_string()) return invalid_type(value, "a string");
      return std::nullopt;
    case Kind::OptionalText:
      if (!value.is_null() && !value.is_string()) return invalid_type(value, "a string");
      return std::nullopt;
    case Kind::OptionalBool:
      if (!value.is_null() && !value.is_boolean()) return invalid_type(value, "a boolean");
      return std::nullopt;
    case Kind::OptionalU32:
      if (value.is_null()) return std::nullopt;
      // Unsigned values above 4294967295 and negative signed values give "invalid value", such as
      // "integer `-1`, expected u32". Floats give "invalid type", so 5.0 is refused even though it
      // is whole.
      if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return invalid_value(value, "u32");
        return std::nullopt;
      }
      if (value.is_number_integer()) {
        if (value.get<std::int64_t>() < 0) return invalid_value(value, "u32");
        return std::nullopt;
      }
      return invalid_type(value, "u32");
  }
  return std::nullopt;
}

// Checks `value` against the record's fields and gives each field's JSON value (null pointer when
// absent). Object form: keys visited in ascending byte order (the parsed object's own order);
// array form: elements in field order.
template <std::size_t N>
Result<std::array<const json*, N>> read_fields(const json& value, std::string_view name,
                                               const std::array<FieldSpec, N>& fields) {
  // found[i] stays null until field i is matched. The pointers point into `value`, which must
  // outlive their use.
  std::array<const json*, N> found{};
  const std::string description = "struct " + std::string(name);
  if (value.is_object()) {
    // An object's keys come in ascending byte order, and that order decides which fault is
    // reported. A bad type under an earlier key wins over a missing field.
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < N; ++i) {
        // A key that matches no field is skipped. A parsed object holds each key once, so a
        // duplicate arises only when both names are given. With
        // {"outputPath":..,"output_path":..}, "outputPath" is visited first because 'P' sorts
        // before '_', so the second key gives "duplicate field `outputPath`".
        if (key != fields[i].key && (fields[i].other_key.empty() || key != fields[i].other_key)) continue;
        if (found[i]) return make_error("duplicate field `" + std::string(fields[i].key) + "`");
        if (auto error = check_value(*it, fields[i].kind)) return *error;
        found[i] = &*it;
        break;
      }
    }
    // Runs only after every key has been checked, and in table order, so the first absent required
    // field is the one named.
    for (std::size_t i = 0; i < N; ++i)
      if (required(fields[i].kind) && !found[i]) return make_error("missing field `" + std::string(fields[i].key) + "`");
    return found;
  }
  if (value.is_array()) {
    // Elements are checked in order, so a bad element before the end is reported instead of the
    // short length. For the push payload, ["x"] passes element 0 and then gives "invalid length 1,
    // expected struct DesktopPushPayload with 6 elements".
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= value.size())
        return invalid_length(value.size(), description + " with " + std::to_string(N) + " elements");
      if (auto error = check_value(value[i], fields[i].kind)) return *error;
      found[i] = &value[i];
    }
    // Extra elements are reported only after all N fields pass. Seven elements give "invalid
    // length 7, expected fewer elements in array".
    if (value.size() > N) return invalid_length(value.size(), "fewer elements in array");
    return found;
  }
  // Any other type, such as a string, gives "invalid type: string "x", expected struct
  // DesktopPushPayload".
  return invalid_type(value, description);
}

// Requires a non-null string pointer. Text fields meet this once read_fields has succeeded,
// because it refuses missing and non-string values.
std::string text_of(const json* v) { return v->get<std::string>(); }
std::optional<std::string> optional_text(const json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}
std::optional<bool> optional_bool(const json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return v->get<bool>();
}
// For unsigned values, check_value has already bounded the number to the u32 range.
std::optional<std::uint32_t> optional_u32(const json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

// Table order is both the array-form element order and the index each reader uses (v[0] is title).
// Reordering the table changes both.
constexpr std::array<FieldSpec, 6> kPushFields{{{"title", "", Kind::Text},
                                                {"body", "", Kind::OptionalText},
                                                {"href", "", Kind::OptionalText},
                                                {"tag", "", Kind::OptionalText},
                                                {"kind", "", Kind::OptionalText},
                                                {"force", "", Kind::OptionalBool}}};

// The second names let snake_case keys stand in for the camelCase ones. Giving both names for the
// same field is refused as a duplicate.
constexpr std::array<FieldSpec, 4> kRecordingFields{{{"outputPath", "output_path", Kind::Text},
                                                     {"format", "", Kind::OptionalText},
                                                     {"quality", "", Kind::OptionalText},
                                                     {"maxDuration", "max_duration", Kind::OptionalU32}}};

constexpr std::array<FieldSpec, 5> kJoinFields{{{"url", "", Kind::Text},
                                                {"token", "", Kind::Text},
                                                {"muted", "", Kind::OptionalBool},
                                                {"microphone_id", "", Kind::OptionalText},
                                                {"speaker_id", "", Kind::OptionalText}}};

constexpr std::array<FieldSpec, 1> kServerConfigFields{{{"baseUrl", "", Kind::Text}}};

// ---- writing ----

ordered_json optional_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

std::string dump(const ordered_json& value) {
  // Records may carry text from outside (device names, paths) that is not valid UTF-8; it is
  // written with U+FFFD in place of the broken bytes rather than failing the answer.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ordered_json keeps insertion order, so the keys come out as listed:
// {"id":..,"name":..,"index":..}.
ordered_json object_of(const DesktopLiveKitAudioDevice& d) {
  return {{"id", d.id}, {"name", d.name}, {"index", d.index}};
}
ordered_json object_of(const DesktopVoiceDevice& d) {
  return {{"id", d.id}, {"name", d.name}, {"isDefault", d.isDefault}};
}
// Serves both device kinds through the object_of overloads. An empty vector gives [].
template <class T>
ordered_json array_of(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(object_of(item));
  return out;
}

}  // namespace

// A reader refusal is passed on through make_error. On success, the record is built from the
// pointers by table index, and absent optional fields become nullopt.
Result<DesktopPushPayload> read_desktop_push_payload(const json& value) {
  auto f = read_fields(value, "DesktopPushPayload", kPushFields);
  if (!f) return make_error(f.error());
  const auto& v = *f;
  return DesktopPushPayload{text_of(v[0]), optional_text(v[1]), optional_text(v[2]),
                            optional_text(v[3]), optional_text(v[4]), optional_bool(v[5])};
}

Result<DesktopVoiceRecordingConfig> read_desktop_voice_recording_config(const json& value) {
  auto f = read_fields(value, "DesktopVoiceRecordingConfig", kRecordingFields);
  if (!f) return make_error(f.error());
  const auto& v = *f;
  return DesktopVoiceRecordingConfig{text_of(v[0]), optional_text(v[1]), optional_text(v[2]), optional_u32(v[3])};
}

Result<DesktopLiveKitJoinPayload> read_desktop_livekit_join_payload(const json& value) {
  auto f = read_fields(value, "DesktopLiveKitJoinPayload", kJoinFields);
  if (!f) return make_error(f.error());
  const auto& v = *f;
  return DesktopLiveKitJoinPayload{text_of(v[0]), text_of(v[1]), optional_bool(v[2]), optional_text(v[3]),
                                   optional_text(v[4])};
}

Result<DesktopServerConfig> read_desktop_server_config(const json& value) {
  auto f = read_fields(value, "DesktopServerConfig", kServerConfigFields);
  if (!f) return make_error(f.error());
  return DesktopServerConfig{text_of((*f)[0])};
}

std::string write_json(const DesktopServerConfig& r) { return dump({{"baseUrl", r.baseUrl}}); }

std::string write_json(const DesktopUpdateInfo& r) {
  return dump({{"version", r.version}, {"currentVersion", r.currentVersion}});
}

// An absent total is written as null, for example
// {"stage":"downloading","downloaded":10,"total":null}.
std::string write_json(const DesktopUpdateProgress& r) {
  return dump({{"stage", r.stage},
               {"downloaded", r.downloaded},
               {"total", r.total ? ordered_json(*r.total) : ordered_json(nullptr)}});
}

std::string write_json(const DesktopActionResult& r) { return dump({{"ok", r.ok}, {"message", r.message}}); }

std::string write_json(const DesktopLiveKitAudioDevice& r) { return dump(object_of(r)); }

std::string write_json(const DesktopLiveKitAudioDevices& r) {
  return dump({{"microphones", array_of(r.microphones)}, {"speakers", array_of(r.speakers)}});
}

std::string write_json(const DesktopAudioFile& r) {
  return dump({{"name", r.name}, {"mime_type", r.mime_type}, {"data_base64", r.data_base64}, {"size", r.size}});
}

std::string write_json(const DesktopVoiceDevice& r) { return dump(object_of(r)); }

std::string write_json(const DesktopVoiceDeviceList& r) { return dump({{"devices", array_of(r.devices)}}); }

// The three optional strings become null when absent, while the two device lists are written as
// plain string arrays.
std::string write_json(const DesktopAudioDiagnostics& r) {
  return dump({{"defaultInput", optional_json(r.defaultInput)},
               {"inputDevices", r.inputDevices},
               {"defaultOutput", optional_json(r.defaultOutput)},
               {"outputDevices", r.outputDevices},
               {"probeOk", r.probeOk},
               {"probeError", optional_json(r.probeError)}});
}

std::string write_json(const DesktopMicrophonePermission& r) {
  return dump({{"granted", r.granted}, {"canRequest", r.canRequest}});
}

std::string write_json(const DesktopAudioOutputPath& r) { return dump({{"output_path", r.output_path}}); }

std::string write_json(const DesktopVoiceStatus& r) {
  return dump({{"state", r.state}, {"durationMs", r.durationMs}, {"outputPath", optional_json(r.outputPath)}});
}

std::string write_json(const DesktopVoiceRecordingResult& r) {
  return dump({{"filePath", r.filePath},
               {"durationMs", r.durationMs},
               {"fileSize", r.fileSize},
               {"sampleRate", r.sampleRate},
               {"channels", r.channels}});
}

std::string write_json(const SavedDownload& r) { return dump({{"name", r.name}, {"path", r.path}}); }

// An absent id or password is written as null.
std::string write_json(const RustDeskSupportSession& r) {
  return dump({{"mode", r.mode},
               {"executable", r.executable},
               {"id", optional_json(r.id)},
               {"password", optional_json(r.password)}});
}

std::string write_json(const DesktopAppInfo& r) {
  return dump({{"name", r.name},
               {"version", r.version},
               {"platform", r.platform},
               {"architecture", r.architecture},
               {"channel", r.channel}});
}

// The bare literals are written directly, without going through dump.
std::string write_json(bool value) { return value ? "true" : "false"; }

std::string write_json(std::nullptr_t) { return "null"; }

}  // namespace tavrix
