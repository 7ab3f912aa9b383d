/*
 * Runs one signalling WebSocket, plain or TLS, on its own single-threaded Asio io_context.
 * `connect` spawns `open` on that thread and blocks until resolve, TCP connect, an optional TLS
 * handshake and the upgrade have finished or failed. After that, `start`, `send`, `start_pinging`
 * and `close` only post work, so Impl's state is touched only on the io thread. `read_loop` feeds
 * decoded frames to `on_response`, `write_loop` drains the outbox one write at a time, and
 * `ping_loop` watches for silence. `lost` and `close_socket` end the connection and release the
 * work guard so `io.run` can return.
 */
#include "media/livekit/signal_client.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "media/livekit/signal_decode.h"

namespace tavrix::livekit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Given to `read_message_max`, so a read of a larger message fails and ends the connection through
// `lost`.
constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxRefusalText = 200;

// Makes server text fit in one error line. It turns CR, LF and tab into spaces, trims trailing
// spaces, and cuts the text to 200 bytes plus an ellipsis.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() > kMaxRefusalText) text = text.substr(0, kMaxRefusalText) + "…";
  return text;
}

// Wall-clock time for the ping payload. Timeouts use the steady `Clock` instead.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct SignalClient::Impl {
  net::io_context io{1};
  // Keeps `io.run()` from returning while the io thread is idle. It is reset by `close_socket` or
  // by the failed-connect cleanup, after which `run` returns once the remaining work is done.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{io.get_executor()};
  net::ssl::context ssl{net::ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  net::steady_timer ping_timer{io};
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  // True while a `write_loop` coroutine is running; `queue` uses it to start at most one.
  bool writing = false;
  // Once set, new messages are dropped and read errors or losses are no longer reported through
  // `on_lost`.
  bool close_requested = false;
  bool finished = false;   // the socket is gone (closed by us, lost, or never opened)
  Clock::time_point last_received = Clock::now();
  Callbacks callbacks;
  std::promise<void> closed;
  std::thread thread;
  bool joined = false;

  // Calls `f` with whichever stream `connect` created; exactly one of `tls` and `plain` is set.
  // Both calls must return the same type.
  template <class F>
  decltype(auto) with_ws(F&& f) {
    return tls ? f(*tls) : f(*plain);
  }

  beast::tcp_stream& lowest() {
    return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain);
  }

  // Runs its body only once, guarded by `finished`. Closing the TCP layer makes any pending read
  // or write fail, which ends those loops.
  void lost(const std::string& why) {
    if (finished) return;
    finished = true;
    ping_timer.cancel();
    lowest().close();
    if (!close_requested && callbacks.on_lost) callbacks.on_lost(why);
  }

  awaitable<void> read_loop() {
    for (;;) {
      beast::error_code ec;
      // The buffer still holds the previous message, so it is cleared before each read.
      buffer.clear();
      co_await with_ws([&](auto& ws) {
        return ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      });
      if (ec) {
        // After `close`, a failing read is the expected end and is not reported.
        if (close_requested) co_return;
        if (ec == websocket::error::closed) {
          const auto reason = with_ws([](auto& ws) { return ws.reason(); });
          std::string why = "the server closed the signalling connection";
          if (!reason.reason.empty()) {
            why += " (" + one_line(std::string(reason.reason.data(), reason.reason.size())) + ")";
          }
          lost(why);
        } else {
          lost("the signalling connection was lost: " + ec.message());
        }
        co_return;
      }
      // Any frame, including one that is skipped or dropped, counts as a sign of life for
      // `ping_loop`.
      last_received = Clock::now();
      if (!with_ws([](auto& ws) { return ws.got_binary(); })) continue;  // we never ask for JSON
      const auto data = buffer.data();
      auto response = decode_signal_frame(data.data(), data.size());
      // A frame that does not decode is logged and skipped; the connection stays open.
      if (!response) {
        report_dropped_signal_message(response.error());
        continue;
      }
      if (callbacks.on_response) callbacks.on_response(std::move(*response));
    }
  }

  // Started only by `queue`, which sets `writing` first: Beast allows one write at a time.
  awaitable<void> write_loop() {
    while (!outbox.empty() && !finished) {
      beast::error_code ec;
      co_await with_ws([&](auto& ws) {
        return ws.async_write(net::buffer(outbox.front()),
                              net::redirect_error(net::use_awaitable, ec));
      });
      // The message is removed even when its write failed; the loop then stops through `lost`.
      outbox.pop_front();
      if (ec) {
        lost("the signalling connection was lost: " + ec.message());
        break;
      }
    }
    writing = false;
    // When `close` came in during a write, the close frame is sent only after the queued messages
    // have been written.
    if (close_requested) net::co_spawn(io, close_socket(), net::detached);
  }

  void queue(std::string bytes) {
    // After the end of the connection or a close request, messages are dropped without notice.
    if (finished || close_requested) return;
    outbox.push_back(std::move(bytes));
    if (!writing) {
      writing = true;
      net::co_spawn(io, write_loop(), net::detached);
    }
  }

  // Each tick first checks for silence. For example, with a 5 s interval and a 10 s timeout, a
  // tick that finds nothing received for over 10 s calls `lost`. Otherwise it queues two requests
  // with the same timestamp, one using the `ping` field and one using `ping_req`.
  awaitable<void> ping_loop(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    for (;;) {
      beast::error_code ec;
      ping_timer.expires_after(interval);
      co_await ping_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      // A cancel from `lost` or `close_socket` ends the loop through `ec`.
      if (ec || finished || close_requested) co_return;
      if (Clock::now() - last_received > timeout) {
        lost("the server stopped answering pings");
        co_return;
      }
      const std::int64_t ms = now_ms();
      wire::SignalRequest ping;
      ping.set_ping(ms);
      queue(ping.SerializeAsString());
      wire::SignalRequest ping_req;
      ping_req.mutable_ping_req()->set_timestamp(ms);
      queue(ping_req.SerializeAsString());
    }
  }

  // Sends a normal close frame and waits for the server's close, bounded by the handshake timeout
  // that `close` set. It then releases the guard and fulfils `closed` so `join_thread` stops
  // waiting. When the socket is already gone, only this cleanup runs.
  awaitable<void> close_socket() {
    if (!finished) {
      beast::error_code ec;
      co_await with_ws([&](auto& ws) {
        return ws.async_close(websocket::close_code::normal,
                              net::redirect_error(net::use_awaitable, ec));
      });
      finished = true;
      lowest().close();
    }
    ping_timer.cancel();
    guard.reset();
    closed.set_value();
  }

  // Each step ends by setting `done` exactly once, with an error or with ok. `connect` waits on
  // that value. The tcp_stream's expiry bounds the connect and the TLS handshake, which report
  // `beast::error::timeout` when it passes.
  template <class Ws>
  awaitable<void> open(Ws& ws, const SignalEndpoint& ep, Clock::time_point deadline,
                       std::promise<Result<void>>& done) {
    auto& tcp_layer = beast::get_lowest_layer(ws);
    const std::string where = ep.host + ":" + std::to_string(ep.port);
    beast::error_code ec;

    tcp::resolver resolver(io);
    tcp_layer.expires_at(deadline);
    const auto addresses = co_await resolver.async_resolve(
        ep.host, std::to_string(ep.port), net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      done.set_value(make_error("could not resolve " + ep.host + ": " + ec.message()));
      co_return;
    }
    co_await tcp_layer.async_connect(addresses, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      done.set_value(make_error(ec == beast::error::timeout
                                    ? "timed out connecting to " + where
                                    : "could not connect to " + where + ": " + ec.message()));
      co_return;
    }
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& ssl_stream = ws.next_layer();
      // Sets SNI so the server can present the right certificate. The verify callback then
      // requires that certificate to match the host name.
      if (!SSL_set_tlsext_host_name(ssl_stream.native_handle(), ep.host.c_str())) {
        done.set_value(make_error("TLS setup for " + ep.host + " failed"));
        co_return;
      }
      ssl_stream.set_verify_callback(net::ssl::host_name_verification(ep.host));
      co_await ssl_stream.async_handshake(net::ssl::stream_base::client,
                                          net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        done.set_value(make_error(ec == beast::error::timeout
                                      ? "timed out in the TLS handshake with " + where
                                      : "TLS handshake with " + where + " failed: " + ec.message()));
        co_return;
      }
    }
    // The stream expiry is cleared and the upgrade gets the time left before `deadline`, but at
    // least 1 ms, through the WebSocket's own handshake timeout.
    tcp_layer.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout =
        std::max<Clock::duration>(std::chrono::milliseconds(1), deadline - Clock::now());
    // Beast's idle timeout and keep-alive pings are off; liveness is checked by `ping_loop`
    // instead.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::user_agent, "tavrix-livekit");
    }));
    ws.read_message_max(kMaxMessageBytes);
    websocket::response_type response;
    co_await ws.async_handshake(response, ep.host_header, ep.target,
                                net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // A declined upgrade still fills `response`, so the error reads like "HTTP 401 Unauthorized:
      // " followed by the flattened body.
      if (ec == websocket::error::upgrade_declined) {
        std::string text = "the server refused the signalling connection: HTTP " +
                           std::to_string(response.result_int());
        const std::string reason(response.reason());
        if (!reason.empty()) text += " " + reason;
        const std::string body = one_line(response.body());
        if (!body.empty()) text += ": " + body;
        done.set_value(make_error(text));
      } else if (ec == beast::error::timeout) {
        done.set_value(make_error("timed out in the WebSocket handshake with " + where));
      } else {
        done.set_value(make_error("WebSocket handshake with " + where + " failed: " + ec.message()));
      }
      co_return;
    }
    // Every write from now on is a binary frame, since the payloads are serialized protobuf.
    ws.binary(true);
    // Starts the silence clock at the moment the connection opens.
    last_received = Clock::now();
    done.set_value(ok_result());
  }

  // Runs only once. It waits up to `timeout` for `closed`, then stops the io_context and joins the
  // thread, so no callback runs afterwards.
  void join_thread(std::chrono::milliseconds timeout) {
    if (joined) return;
    joined = true;
    auto future = closed.get_future();
    (void)future.wait_for(timeout);
    // Once closed (or out of time) nothing queued matters: Beast's own handshake timers may still
    // be armed, and they must not keep the thread alive.
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

SignalClient::SignalClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does nothing more when `close` has already joined the thread.
SignalClient::~SignalClient() { close(std::chrono::milliseconds(2000)); }

Result<std::unique_ptr<SignalClient>> SignalClient::connect(const SignalEndpoint& endpoint,
                                                             Callbacks callbacks,
                                                             std::chrono::milliseconds timeout) {
  auto impl = std::make_shared<Impl>();
  impl->callbacks = std::move(callbacks);
  if (endpoint.tls) {
    beast::error_code ec;
    // Loads the system trust store. With `verify_peer`, an untrusted certificate fails the TLS
    // handshake.
    impl->ssl.set_default_verify_paths(ec);
    impl->ssl.set_verify_mode(net::ssl::verify_peer);
    impl->tls = std::make_unique<TlsWs>(impl->io, impl->ssl);
  } else {
    impl->plain = std::make_unique<PlainWs>(impl->io);
  }
  std::promise<Result<void>> done;
  auto opened = done.get_future();
  const auto deadline = Clock::now() + timeout;
  // The coroutine captures `done` by reference. This holds because `connect` blocks on
  // `opened.get()` until `open` has set it, and `open` does not touch it afterwards.
  Impl* raw = impl.get();
  net::co_spawn(
      impl->io,
      [raw, endpoint, deadline, &done]() -> awaitable<void> {
        if (raw->tls) {
          co_await raw->open(*raw->tls, endpoint, deadline, done);
        } else {
          co_await raw->open(*raw->plain, endpoint, deadline, done);
        }
      },
      net::detached);
  impl->thread = std::thread([raw] { raw->io.run(); });
  // Blocks the caller until `open` reports success or failure.
  Result<void> result = opened.get();
  if (!result) {
    // On failure, the cleanup runs on the io thread so it does not race Beast's handlers. It
    // fulfils `closed` so `join_thread` returns at once.
    net::post(impl->io, [raw] {
      raw->lowest().close();  // also ends the connect deadline's timer
      raw->finished = true;
      raw->guard.reset();
      raw->closed.set_value();
    });
    impl->join_thread(std::chrono::milliseconds(1000));
    return make_error(result.error());
  }
  // Uses `new` because the constructor is private.
  return std::unique_ptr<SignalClient>(new SignalClient(std::move(impl)));
}

// Resets `last_received` so the time between `connect` and `start` does not count as silence.
void SignalClient::start() {
  Impl* raw = impl_.get();
  net::post(raw->io, [raw] {
    raw->last_received = Clock::now();
    net::co_spawn(raw->io, raw->read_loop(), net::detached);
  });
}

// The request is serialized on the caller's thread; only the queueing happens on the io thread.
void SignalClient::send(const wire::SignalRequest& request) {
  Impl* raw = impl_.get();
  net::post(raw->io, [raw, bytes = request.SerializeAsString()]() mutable {
    raw->queue(std::move(bytes));
  });
}

void SignalClient::start_pinging(std::chrono::milliseconds interval,
                                 std::chrono::milliseconds timeout) {
  Impl* raw = impl_.get();
  net::post(raw->io, [raw, interval, timeout] {
    net::co_spawn(raw->io, raw->ping_loop(interval, timeout), net::detached);
  });
}

// Returns at once after an earlier join. The posted step ignores a repeated request, gives the
// close handshake `timeout` through `handshake_timeout`, and leaves starting `close_socket` to
// `write_loop` while a write is running.
void SignalClient::close(std::chrono::milliseconds timeout) {
  if (!impl_ || impl_->joined) return;
  Impl* raw = impl_.get();
  net::post(raw->io, [raw, timeout] {
    if (raw->close_requested) return;
    raw->close_requested = true;
    if (!raw->finished) {
      websocket::stream_base::timeout limits{};
      limits.handshake_timeout = timeout;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      raw->with_ws([&](auto& ws) { ws.set_option(limits); });
    }
    if (!raw->writing) net::co_spawn(raw->io, raw->close_socket(), net::detached);
  });
  // Waits 500 ms beyond the close timeout so the close handshake can time out on its own first.
  impl_->join_thread(timeout + std::chrono::milliseconds(500));
}

}  // namespace tavrix::livekit
