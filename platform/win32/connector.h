#pragma once

#include <windows.h>

#include <functional>
#include <string_view>

namespace tolvane {

// What a test build adds to the connector; the shipped program has none of it.
struct ConnectorHooks {
  // Called after each step that changes the download's files or its registry state.
  std::function<void(std::string_view step)> after_disk_step;
};

// Runs the connector in the current directory (the game's) until the program ends; the result
// is the exit status.
int RunConnector(HINSTANCE instance, const ConnectorHooks& hooks);

}  // namespace tolvane
