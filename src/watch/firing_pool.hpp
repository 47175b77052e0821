#pragma once

#include <functional>

namespace korvane {

// Runs debounce firings off the timer thread: the timer service's callbacks
// must stay short, while a firing hashes a file that may be large. Workers
// are started on demand (up to a small limit, so a burst of thousands of
// files does not become thousands of threads), sleep on a condition variable
// while there is nothing to do, and leave after a while of idleness, so an
// idle daemon keeps none of them.
void RunFiring(std::function<void()> fn);

}  // namespace korvane
