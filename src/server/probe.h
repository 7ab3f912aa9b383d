#pragma once
// The health probe: one GET of <address>/healthz that must be answered directly (no redirect) with
// a 2xx status and the header X-Orvane-Server: 1, so that a foreign web site at the address is not
// taken for the product's server. Every outcome becomes success or one sentence for the user.
//
// Threads: may run on several threads at once; the only shared state is the last answer about the
// address in effect (under a lock). A probe blocks the caller for up to about the time limit, so
// asynchronous commands run it on the blocking pool.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "server/store.h"

namespace tavrix {

// The three callers' limits.
inline constexpr std::chrono::nanoseconds kNewAddressProbeLimit = std::chrono::seconds(7);
inline constexpr std::chrono::nanoseconds kReachableProbeLimit = std::chrono::seconds(3);
inline constexpr std::chrono::nanoseconds kNavigationProbeLimit =
    std::chrono::seconds(1) + std::chrono::nanoseconds(200'000'000);

// The answer of a probe that was stopped before it learnt anything of the server.
inline constexpr const char* kServerCheckInterrupted = "Проверка сервера была прервана.";

// Trailing "/" are removed from `address` and "/healthz" appended. `time_limit` bounds both the
// connection set-up and the whole exchange (rounded up to whole milliseconds). No retry, no
// cache: each call opens its own connection. The body of the answer is never read. A stop
// request on `stop` ends a running probe at once; it then answers kServerCheckInterrupted.
// Failures: "Не удалось подготовить проверку подключения.",
// "Сервер не ответил вовремя. Проверьте адрес и подключение.",
// "Сервер не найден или недоступен. Проверьте домен, IP-адрес и порт.",
// "Сервер ответил с ошибкой <status>. Проверьте указанный адрес.",
// "По этому адресу не найден сервер Orvane."
Result<void> probe_server_health(std::string_view address, std::chrono::nanoseconds time_limit,
                                 std::stop_token stop = {});

// Probes the address in effect (load_server_base_url); true exactly when the probe succeeds.
// Its answer (unless the probe was stopped) is remembered with the address and the time it came.
bool is_saved_server_reachable(const ConfigFolder& folder, std::chrono::nanoseconds time_limit,
                               std::stop_token stop = {});
// The last answer of is_saved_server_reachable, when it is about the address in effect now and
// came at most `max_age` ago; none otherwise. Never probes.
std::optional<bool> recent_saved_server_reachability(const ConfigFolder& folder,
                                                     std::chrono::steady_clock::duration max_age);

}  // namespace tavrix
