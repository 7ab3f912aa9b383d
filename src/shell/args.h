#pragma once
// Reading one command argument from a call's args by its key. Keys are compared exactly with the
// members of the top-level args object; an args value that is not an object has no members; a
// byte payload fails every kind that reads a key. Standard C++ (no Qt): unit-tested as a table.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/ipc.h"

namespace tavrix {

Result<std::string> read_string_arg(const InvokeBody& body, std::string_view command,
                                    const char* key);
// The same, moving the text out of the call instead of copying it (a downloaded file's Base64 can
// be most of a gigabyte). The call's member is left empty.
Result<std::string> take_string_arg(InvokeBody& body, std::string_view command, const char* key);
Result<std::optional<std::string>> read_optional_string_arg(const InvokeBody& body,
                                                            std::string_view command,
                                                            const char* key);
Result<bool> read_bool_arg(const InvokeBody& body, std::string_view command, const char* key);

// A typed payload: the member must be present and not null; `reader` reads its object or array
// form and answers its own field errors.
template <class T>
Result<T> read_payload_arg(const InvokeBody& body, std::string_view command, const char* key,
                           Result<T> (*reader)(const nlohmann::json&));

// The framework's texts for argument failures.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view cause);
std::string missing_key_cause(std::string_view command, std::string_view key);
std::string bytes_payload_cause(std::string_view key);
std::string invalid_type_cause(const nlohmann::json& value, std::string_view expected);

// Implementation of the template.
Result<const nlohmann::json*> find_arg(const InvokeBody& body, std::string_view command,
                                       const char* key);

template <class T>
Result<T> read_payload_arg(const InvokeBody& body, std::string_view command, const char* key,
                           Result<T> (*reader)(const nlohmann::json&)) {
  auto found = find_arg(body, command, key);
  if (!found) return make_error(found.error());
  const nlohmann::json* value = *found;
  if (!value) return make_error(invalid_args_text(command, key, missing_key_cause(command, key)));
  auto read = reader(*value);
  if (!read) return make_error(invalid_args_text(command, key, read.error()));
  return std::move(*read);
}

}  // namespace tavrix
