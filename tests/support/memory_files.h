#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ports/files.h"

namespace tolvane::testing {

// An in-memory game directory with Windows-like rules (a file that is open cannot be renamed or
// removed, a rename never replaces its target) and switches that make single operations fail.
// Every operation is written to `log`, so a test can check the order of writes, flushes and
// renames. The connector reads a kept download on its hasher's thread while it appends on its own,
// so every operation takes the directory's lock; a test reads `log` and the contents once the
// download is checked.
class MemoryFiles : public Files {
 public:
  MemoryFiles() : state_(std::make_shared<State>()) {}

  bool IsOrdinaryFile(const std::string& name) override {
    std::lock_guard lock(state_->mutex);
    return state_->files.count(name) != 0 && state_->not_ordinary.count(name) == 0;
  }
  bool ExistsAsFile(const std::string& name) override {
    std::lock_guard lock(state_->mutex);
    return state_->files.count(name) != 0 && state_->directories.count(name) == 0;
  }
  bool Remove(const std::string& name) override {
    std::lock_guard lock(state_->mutex);
    Log("remove " + name);
    if (state_->fail_remove || !state_->files.count(name) || state_->open[name] > 0) return false;
    state_->files.erase(name);
    return true;
  }
  bool Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(state_->mutex);
    Log("rename " + from + " " + to);
    if (state_->rename_failures > 0) {
      --state_->rename_failures;
      return false;
    }
    if (!state_->files.count(from) || state_->files.count(to) || state_->open[from] > 0) {
      return false;
    }
    state_->files[to] = state_->files[from];
    state_->files.erase(from);
    return true;
  }
  std::unique_ptr<WritableFile> OpenForAppend(const std::string& name) override {
    std::lock_guard lock(state_->mutex);
    Log("open " + name);
    if (state_->fail_open) return nullptr;
    state_->files[name];  // created empty when missing, never truncated
    ++state_->open[name];
    return std::make_unique<File>(state_, name);
  }
  std::optional<std::int64_t> Size(const std::string& name) override {
    std::lock_guard lock(state_->mutex);
    if (state_->size_override) return state_->size_override;
    auto it = state_->files.find(name);
    if (it == state_->files.end()) return std::nullopt;
    return static_cast<std::int64_t>(it->second.size());
  }

  bool ReadAll(const std::string& name,
               const std::function<void(std::string_view)>& piece) override {
    std::string copy;
    {
      std::lock_guard lock(state_->mutex);
      Log("read " + name);
      auto it = state_->files.find(name);
      if (state_->fail_read || it == state_->files.end()) return false;
      copy = it->second;
    }
    // In two pieces, so that a reader that keeps only the last piece is caught.
    const std::string_view bytes = copy;
    piece(bytes.substr(0, bytes.size() / 2));
    piece(bytes.substr(bytes.size() / 2));
    return true;
  }

  // Test access.
  void Put(const std::string& name, std::string bytes) {
    std::lock_guard lock(state_->mutex);
    state_->files[name] = std::move(bytes);
  }
  bool Exists(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    return state_->files.count(name) != 0;
  }
  std::string Content(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(name);
    return it == state_->files.end() ? std::string() : it->second;
  }
  int OpenHandles(const std::string& name) const {
    auto it = state_->open.find(name);
    return it == state_->open.end() ? 0 : it->second;
  }
  // Present but not an ordinary file (a hidden or system file).
  void MarkNotOrdinary(const std::string& name) { state_->not_ordinary.insert(name); }
  // Present as a directory: neither an ordinary file nor a file at all.
  void MarkDirectory(const std::string& name) {
    state_->files[name];
    state_->not_ordinary.insert(name);
    state_->directories.insert(name);
  }
  std::vector<std::string>& log() { return state_->log; }

  // Faults.
  void FailAppends(bool fail, std::size_t written_before_failure = 0) {
    state_->fail_append = fail;
    state_->partial_write = written_before_failure;
  }
  void FailRenames(int times) { state_->rename_failures = times; }
  void FailOpen(bool fail) { state_->fail_open = fail; }
  void FailRemove(bool fail) { state_->fail_remove = fail; }
  void FailFlush(bool fail) { state_->fail_flush = fail; }
  void FailRead(bool fail) { state_->fail_read = fail; }
  void OverrideSize(std::optional<std::int64_t> size) { state_->size_override = size; }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::map<std::string, int> open;
    std::set<std::string> not_ordinary;
    std::set<std::string> directories;
    std::vector<std::string> log;
    bool fail_append = false;
    std::size_t partial_write = 0;
    int rename_failures = 0;
    bool fail_open = false;
    bool fail_remove = false;
    bool fail_flush = false;
    bool fail_read = false;
    std::optional<std::int64_t> size_override;
  };

  class File : public WritableFile {
   public:
    File(std::shared_ptr<State> state, std::string name)
        : state_(std::move(state)), name_(std::move(name)) {}
    ~File() override { Close(); }
    bool Append(std::string_view bytes) override {
      std::lock_guard lock(state_->mutex);
      if (closed_) return false;
      state_->log.push_back("append " + name_ + " " + std::to_string(bytes.size()));
      if (state_->fail_append) {
        state_->files[name_].append(bytes.substr(0, state_->partial_write));
        return false;
      }
      state_->files[name_].append(bytes);
      return true;
    }
    bool Flush() override {
      std::lock_guard lock(state_->mutex);
      state_->log.push_back("flush " + name_);
      return !closed_ && !state_->fail_flush;
    }
    bool Close() override {
      std::lock_guard lock(state_->mutex);
      if (closed_) return false;
      closed_ = true;
      state_->log.push_back("close " + name_);
      --state_->open[name_];
      return true;
    }

   private:
    std::shared_ptr<State> state_;
    std::string name_;
    bool closed_ = false;
  };

  void Log(std::string entry) { state_->log.push_back(std::move(entry)); }

  std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
