/*
 * Tests that the dispatcher answers each call exactly once whatever the body does. A standard
 * exception yields its message, a file-system error yields its what(), a non-exception throw
 * yields a generic message naming the command, a throw after answering keeps the first answer, and
 * a body that answers itself is passed through. The same cases run both inline and as tasks on
 * each pool. Recorder captures every answer, so a second answer would show up as an extra entry.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "shell/dispatcher.h"

namespace tavrix {
namespace {

struct Answer {
  bool ok;
  std::string text;
  bool operator==(const Answer&) const = default;
};

// Every answer the call's sink receives, and a future for the first.
struct Recorder {
  // Guards answers, because task bodies call the responder on pool threads.
  std::mutex mutex;
  std::vector<Answer> answers;
  std::promise<void> first;

  InvokeRequest request(std::string command) {
    InvokeRequest r;
    r.command = std::move(command);
    r.responder = Responder([this](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      answers.push_back({ok, std::move(text)});
      // The promise is fulfilled only on the first answer, since a std::promise accepts set_value
      // just once.
      if (answers.size() == 1) first.set_value();
    });
    return r;
  }
  std::vector<Answer> all() {
    std::lock_guard lock(mutex);
    return answers;
  }
};

struct Case {
  const char* what;
  CommandBody body;
  std::vector<Answer> expected;
};

std::vector<Case> cases() {
  return {
      {"a standard exception", [](InvokeRequest&) { throw std::runtime_error("disk on fire"); },
       {{false, "disk on fire"}}},
      {"a file-system error",
       [](InvokeRequest&) {
         throw std::filesystem::filesystem_error("directory iterator cannot advance", "/x/y",
                                                 std::make_error_code(std::errc::permission_denied));
       },
       {{false, std::filesystem::filesystem_error(
                    "directory iterator cannot advance", "/x/y",
                    std::make_error_code(std::errc::permission_denied))
                    .what()}}},
      {"something that is no exception", [](InvokeRequest&) { throw 42; },
       {{false, "command `desktop_app_info` failed with an unknown error"}}},
      {"a throw after the answer",
       [](InvokeRequest& r) {
         r.responder.resolve_json("true");
         throw std::runtime_error("too late");
       },
       {{true, "true"}}},
      {"a body that answers", [](InvokeRequest& r) { r.responder.reject("refused"); },
       {{false, "refused"}}},
  };
}

TEST(Dispatcher, ABodyOnTheEventLoopPathIsAnsweredExactlyOnce) {
  for (auto& c : cases()) {
    Recorder rec;
    auto request = rec.request("desktop_app_info");
    run_command_now(request, c.body);
    EXPECT_EQ(rec.all(), c.expected) << c.what;
  }
}

TEST(Dispatcher, ABodyRunAsATaskIsAnsweredExactlyOnce) {
  // Declared before the runtime: the tasks may still hold their calls until it is gone.
  std::vector<std::unique_ptr<Recorder>> recorders;
  Runtime runtime;
  for (TaskPool pool : {TaskPool::Workers, TaskPool::Blocking}) {
    for (auto& c : cases()) {
      // unique_ptr keeps each Recorder at a fixed address while the vector grows, because the
      // responder lambda captures `this`.
      auto& rec = *recorders.emplace_back(std::make_unique<Recorder>());
      auto answered = rec.first.get_future();
      run_command_as_task(&runtime, rec.request("desktop_app_info"),
                          [body = c.body](InvokeRequest& r, std::stop_token) { body(r); }, pool);
      // A 30-second limit turns a lost answer into a failure instead of a hung test.
      ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
      EXPECT_EQ(rec.all(), c.expected) << c.what;
    }
  }
  // The pools still serve calls after bodies that threw.
  Recorder rec;
  auto answered = rec.first.get_future();
  // No pool is given here, so the call uses the default pool argument.
  run_command_as_task(&runtime, rec.request("desktop_server_reachable"),
                      [](InvokeRequest& r, std::stop_token) { r.responder.resolve_json("false"); });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(rec.all(), (std::vector<Answer>{{true, "false"}}));
}

TEST(Dispatcher, WithoutARuntimeAnAsynchronousCallIsRejected) {
  Recorder rec;
  // With a null runtime the refusal comes back synchronously, which is why answers are checked
  // without waiting.
  run_command_as_task(nullptr, rec.request("desktop_server_reachable"),
                      [](InvokeRequest& r, std::stop_token) { r.responder.resolve_json("true"); });
  EXPECT_EQ(rec.all(), (std::vector<Answer>{{false, "the async runtime is not available"}}));
}

}  // namespace
}  // namespace tavrix
