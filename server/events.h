#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::patchd {

// The events file of --events: one JSON object per line, for tests and benchmarks. events.cpp
// lists the events and their fields.
class Events {
 public:
  Events() = default;
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Truncates or creates `path`; false with errno set when it cannot.
  bool Open(const std::string& path);
  bool enabled() const { return fd_ >= 0; }

  // One event, written (and so flushed) when the line goes out of scope:
  //   events.Line("resume").Number("conn", serial).Number("offset", offset);
  class Line {
   public:
    Line(Events& events, std::string_view name);
    ~Line();
    Line(Line&& other) noexcept : events_(other.events_), text_(std::move(other.text_)) {
      other.moved_ = true;
    }
    Line& operator=(Line&&) = delete;

    template <std::integral T>
    Line& Number(std::string_view key, T value) {
      if (events_.enabled()) Raw(key, std::to_string(value));
      return *this;
    }
    Line& Seconds(std::string_view key, std::chrono::duration<double> value);
    Line& Text(std::string_view key, std::string_view value);
    Line& Null(std::string_view key);

   private:
    void Raw(std::string_view key, std::string_view json);
    Events& events_;
    std::string text_;
    bool moved_ = false;  // its text went to another Line, which writes it
  };
  Line Event(std::string_view name) { return Line(*this, name); }

 private:
  void Write(std::string line);

  int fd_ = -1;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace tolvane::patchd
