#pragma once
// Counting a document's calls that wait for their answers.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "config/access.h"

namespace tavrix {

// A call's place among its document's calls that wait for their answers. The count is the
// document's own (a new document starts a new one, and late answers of an old document leave the
// new count alone); the answer frees the place, on whichever thread it comes, once.
class InFlightTicket {
 public:
  explicit InFlightTicket(std::shared_ptr<std::atomic<std::size_t>> count)
      : count_(std::move(count)), held_(std::make_shared<std::atomic<bool>>(false)) {}

  // nullopt: the call holds a place from now on; otherwise the refusal, and no place is taken.
  std::optional<std::string> take(std::string_view command, std::size_t limit = kMaxCallsInFlight) const {
    if (count_->fetch_add(1) >= limit) {
      count_->fetch_sub(1);
      return too_many_calls_text(command);
    }
    held_->store(true);
    return std::nullopt;
  }
  void answered() const {
    if (held_->exchange(false)) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::shared_ptr<std::atomic<bool>> held_;
};

}  // namespace tavrix
