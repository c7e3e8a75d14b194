#pragma once

#include <functional>

namespace tolvane {

// A window timer. Ticks arrive on the UI thread. Setting an interval (even the same one) restarts
// the count; 0 stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Binds what a tick runs (an empty function: nothing), as the socket binds its events; not from
  // inside a tick of this timer.
  virtual void SetEvents(std::function<void()> tick) = 0;
  virtual void SetInterval(int milliseconds) = 0;
  virtual int Interval() const = 0;
};

}  // namespace tolvane
