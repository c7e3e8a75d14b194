#pragma once

namespace tolvane {

// A window timer. Its tick target is bound when the platform creates it; ticks arrive on the UI
// thread. Setting an interval (even the same one) restarts the count; 0 stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void SetInterval(int milliseconds) = 0;
  virtual int Interval() const = 0;
};

}  // namespace tolvane
