#pragma once
// One canonical form for every server address that enters the client: scheme, host and a port only
// when it is not the scheme's default; no user, path, query, fragment or trailing slash. The rest
// of the client compares, stores and appends paths to this form.
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrix {

// The normalised address, or one of four refusals meant for the user:
// "Адрес сервера не указан.", "Некорректный адрес сервера.",
// "Допустимы только адреса http:// и https://.", "Логин и пароль нельзя указывать в адресе сервера."
// Pure and thread-safe. Text without "://" is taken as https.
Result<std::string> normalize_server_url(std::string_view text);

}  // namespace tavrix
