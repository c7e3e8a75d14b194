#pragma once

#include "app/window/window_state.h"
#include "platform/ports/canvas.h"

namespace tolvane {

enum class WindowParts {
  // The whole client area, the progress bar and the visible picture buttons included.
  kAll,
  // Without PB1 and the picture buttons, for a platform that makes them child windows: it paints
  // PB1 with DrawPB at (0, 0) of its own window and a button with its tile (DrawButtonTile).
  kWithoutChildWindows,
};

// Paints the client area of the main window from its state, back to front.
void DrawWindow(const WindowState& state, Canvas& canvas, WindowParts parts = WindowParts::kAll);

// A picture button's face: its tile at (left, top), opaque.
void DrawButtonTile(PictureId tile, Canvas& canvas, float left, float top);

}  // namespace tolvane
