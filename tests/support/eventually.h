#pragma once
// Waiting in tests for something another thread or process brings about, instead of sleeping
// for a guessed time: the test goes on as soon as the condition holds, however fast the machine.

#include <chrono>
#include <thread>

namespace testsupport {

// Polls condition() every few milliseconds until it returns true (then true) or timeout has
// passed (then false, after one last look).
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return static_cast<bool>(condition());
}

}  // namespace testsupport
