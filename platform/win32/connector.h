#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string_view>

#include "app/window/window_state.h"

namespace tolvane {

// What a test build adds to the connector; the shipped program has none of it.
struct ConnectorHooks {
  // Called after each step that changes the download's files or its registry state.
  std::function<void(std::string_view step)> after_disk_step;
  // A state to draw instead of the live one, from the state start-up left.
  std::function<std::optional<WindowState>(const WindowState& live)> frozen_state;
};

// Runs the connector in the current directory (the game's) until the program ends; the result
// is the exit status.
int RunConnector(HINSTANCE instance, const ConnectorHooks& hooks);

}  // namespace tolvane
