#pragma once
// The signalling WebSocket of one room: binary protobuf SignalRequest out, SignalResponse in.
//
// Threading: the client owns one Asio thread; the socket, its timers and both callbacks run only
// there. `send` may be called from any thread (the message is queued for that thread). `close`
// and the destructor may be called from any thread except the client's own callbacks; they wait
// until the Asio thread has ended, so no callback runs after they return.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "media/livekit/signal.pb.h"
#include "media/livekit/signal_url.h"

namespace tavrix::livekit {

class SignalClient {
 public:
  struct Callbacks {
    // Every decoded server message, in arrival order.
    std::function<void(wire::SignalResponse&&)> on_response;
    // Once, when the connection ends for any reason other than `close`; the text says why.
    std::function<void(const std::string&)> on_lost;
  };

  // Resolves, connects, checks the server's certificate (wss) against the system's trust store
  // and the host name, and performs the WebSocket upgrade, all within `timeout`. A refused
  // upgrade reports the HTTP status and the start of the server's answer.
  static Result<std::unique_ptr<SignalClient>> connect(const SignalEndpoint& endpoint,
                                                       Callbacks callbacks,
                                                       std::chrono::milliseconds timeout);

  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // Starts reading: `on_response` and `on_lost` are called from now on. Separate from connect so
  // that the owner can store the client before the first message arrives.
  void start();

  void send(const wire::SignalRequest& request);

  // Sends `ping` and `ping_req` every `interval`; when nothing at all arrives from the server for
  // `timeout`, the connection is dropped and reported through `on_lost`.
  void start_pinging(std::chrono::milliseconds interval, std::chrono::milliseconds timeout);

  // Sends what is queued, then a normal close frame, waits at most `timeout` for the server's
  // close, and ends the Asio thread. Safe to call more than once.
  void close(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit SignalClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrix::livekit
