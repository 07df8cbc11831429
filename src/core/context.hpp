// Context: cancellation and deadlines for every wait in the system.
//
// A Context is a cheap handle to shared state. It ends once, either cancelled through its
// CancelFunc, past its deadline, or because its parent ended; its children end with it. Every
// blocking call in the system takes a Context and returns promptly, with the Context's error,
// once it has ended. A default-constructed Context is the background: it never ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace dsx {

using SteadyClock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  struct State;  // shared state, defined in context.cpp

  Context() = default;  // background

  // A child that ends when cancel is called or the parent ends.
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  // A child that also ends (with the deadline kind) after timeout, or at deadline.
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent,
                                                    SteadyClock::duration timeout);
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                                     SteadyClock::time_point deadline);

  // Why the context ended, or nullopt while it is live.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyClock::time_point> deadline() const;

  // Waits for d or until the context ends; returns the context's error if it ended first.
  Status sleep(SteadyClock::duration d) const;
  // Waits until the context ends.
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has). The
  // registration is undone when the returned object is destroyed; if fn is running on another
  // thread at that moment, the destructor waits for it to return, so fn may use whatever lives
  // as long as the registration. fn may run on any thread and must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dsx
