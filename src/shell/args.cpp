/*
 * Formats the framework's argument error texts and reads typed members of a call's args through
 * find_arg. find_arg tells an absent key, given as a null pointer, apart from a byte payload,
 * which is an error. Each reader then turns absence into a missing-key error, or into none for the
 * optional reader, and a wrong type into an invalid-type error that names what was received.
 */
#include "shell/args.h"

namespace tavrix {

using nlohmann::json;

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

std::string missing_key_cause(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_cause(std::string_view key) {
  return "expected a value for key " + std::string(key) + " but the IPC call used a bytes payload";
}

// Describes the received value for the error. For example, 42 gives "invalid type: integer `42`,
// expected a string"; strings appear quoted by dump, and arrays and objects are named only by
// kind.
std::string invalid_type_cause(const json& value, std::string_view expected) {
  std::string got;
  switch (value.type()) {
    case json::value_t::null: got = "null"; break;
    case json::value_t::boolean: got = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: got = "integer `" + value.dump() + "`"; break;
    case json::value_t::number_float: got = "floating point `" + value.dump() + "`"; break;
    case json::value_t::string: got = "string " + value.dump(); break;
    case json::value_t::array: got = "sequence"; break;
    case json::value_t::object: got = "map"; break;
    default: got = "value"; break;
  }
  return "invalid type: " + got + ", expected " + std::string(expected);
}

// nullptr: the key is absent.
Result<const json*> find_arg(const InvokeBody& body, std::string_view command, const char* key) {
  (void)command;
  if (body.is_bytes) return make_error(invalid_args_text(command, key, bytes_payload_cause(key)));
  // An args value that is not an object, such as an array, reads as every key being absent, not as
  // an error.
  if (!body.json.is_object()) return static_cast<const json*>(nullptr);
  auto it = body.json.find(key);
  if (it == body.json.end()) return static_cast<const json*>(nullptr);
  return &*it;
}

namespace {

// The member under `key`, which must be a string.
Result<const json*> find_string_arg(const InvokeBody& body, std::string_view command, const char* key) {
  auto found = find_arg(body, command, key);
  if (!found) return make_error(found.error());
  const json* v = *found;
  // A missing string key fails with the missing-key cause wrapped in the invalid-args text.
  if (!v) return make_error(invalid_args_text(command, key, missing_key_cause(command, key)));
  if (!v->is_string()) return make_error(invalid_args_text(command, key, invalid_type_cause(*v, "a string")));
  return v;
}

}  // namespace

Result<std::string> read_string_arg(const InvokeBody& body, std::string_view command,
                                    const char* key) {
  auto found = find_string_arg(body, command, key);
  if (!found) return make_error(found.error());
  return (*found)->get<std::string>();
}

Result<std::string> take_string_arg(InvokeBody& body, std::string_view command, const char* key) {
  auto found = find_string_arg(body, command, key);
  if (!found) return make_error(found.error());
  // find_string_arg has confirmed that the member exists and is a string, so operator[] finds it
  // without inserting and get_ref cannot throw. The moved-from string stays in the call.
  return std::move(body.json[key].get_ref<std::string&>());
}

Result<std::optional<std::string>> read_optional_string_arg(const InvokeBody& body,
                                                            std::string_view command,
                                                            const char* key) {
  auto found = find_arg(body, command, key);
  if (!found) return make_error(found.error());
  const json* v = *found;
  // A present null counts the same as an absent key, and both give none; any other non-string
  // value is an error.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return make_error(invalid_args_text(command, key, invalid_type_cause(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> read_bool_arg(const InvokeBody& body, std::string_view command, const char* key) {
  auto found = find_arg(body, command, key);
  if (!found) return make_error(found.error());
  const json* v = *found;
  // Unlike the optional reader, a null here is not treated as absent: it fails the boolean check
  // with "invalid type: null".
  if (!v) return make_error(invalid_args_text(command, key, missing_key_cause(command, key)));
  if (!v->is_boolean()) return make_error(invalid_args_text(command, key, invalid_type_cause(*v, "a boolean")));
  return v->get<bool>();
}

}  // namespace tavrix
