/*
 * Waits up to 30 seconds (600 polls of 50 ms) for the probe's "received" file, reads and deletes
 * it, then splits its NUL-ended fields into the arguments and the words.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/ports/platform_driver.h"

namespace tolvane::port_contract {

ProbeRecord WaitForProbeRecord() {
  // The probe renames its record into place once it is complete.
  for (int i = 0; i < 600 && !std::filesystem::exists("received"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in("received", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  in.close();
  std::error_code ignored;
  std::filesystem::remove("received", ignored);
  ProbeRecord record;
  std::size_t start = bytes.find('\0');
  // A missing or empty file has no NUL and gives an empty record.
  if (start == std::string::npos) return record;
  record.arguments = bytes.substr(0, start);
  // ++start skips each NUL, so "a\0x\0y\0" gives arguments "a" and words "x", "y".
  for (std::size_t end; (end = bytes.find('\0', ++start)) != std::string::npos; start = end) {
    record.words.push_back(bytes.substr(start, end - start));
  }
  return record;
}

}  // namespace tolvane::port_contract
