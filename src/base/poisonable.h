#pragma once
// A value behind a mutex that a failing holder poisons: when a holder of the lock leaves it
// through an exception, the value may be half-changed, so every later lock() answers the owner's
// "locked" text for the rest of the run instead of handing it out.
#include <exception>
#include <mutex>
#include <utility>

#include "base/result.h"

namespace tavrix {

template <class T>
class PoisonableLock {
 public:
  explicit PoisonableLock(const char* locked_text) : locked_text_(locked_text) {}

  class Guard {
   public:
    Guard(Guard&&) = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& value() { return owner_->value_; }

   private:
    friend class PoisonableLock;
    explicit Guard(PoisonableLock& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonableLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return make_error(locked_text_);
    return guard;
  }

 private:
  const char* locked_text_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace tavrix
