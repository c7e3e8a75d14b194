// tolvane.exe as it ships (see connector.cpp).
#include <windows.h>

#include "platform/win32/connector.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  return tolvane::RunConnector(instance, {});
}
