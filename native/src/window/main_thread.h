// Handing work and C++ values to GLib: to the main loop from any thread, and through the user
// data of a GLib callback without a hand-written new and delete around each one.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <utility>

namespace kestrune::shell {

// Runs `work` once on the main loop (the default main context). Any thread may call it; work
// still queued when the loop ends is dropped unrun.
void run_on_main(std::function<void()> work);

// Whether the caller is the main loop's thread (the one that owns the default main context).
[[nodiscard]] bool on_main_thread();

// A value carried as GLib user data to a callback that runs exactly once: `hand_over` gives it
// up, and the callback owns it again from `take_back` on.
template <typename T>
[[nodiscard]] T* hand_over(T value) {
  return new T(std::move(value));
}
template <typename T>
[[nodiscard]] std::unique_ptr<T> take_back(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}
// The GDestroyNotify of a value given with hand_over, for GLib calls that free their data.
template <typename T>
void release(gpointer data) {
  delete static_cast<T*>(data);
}

}  // namespace kestrune::shell
