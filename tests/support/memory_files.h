#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ports/files.h"

namespace tolvane::testing {

// An in-memory game directory with Windows-like rules (a file that is open, here or by another
// program, cannot be renamed or removed: it is in use; a rename never replaces its target) and
// switches that make single operations fail, each with a kind of failure.
// Every operation is written to `log`, so a test can check the order of writes, flushes and
// renames.
class MemoryFiles : public Files {
 public:
  MemoryFiles() : state_(std::make_shared<State>()) {}

  bool IsOrdinaryFile(const std::string& name) override {
    return state_->files.count(name) != 0 && state_->not_ordinary.count(name) == 0;
  }
  bool ExistsAsFile(const std::string& name) override {
    return state_->files.count(name) != 0 && state_->directories.count(name) == 0;
  }
  FileResult Remove(const std::string& name) override {
    Log("remove " + name);
    if (state_->remove_failure != FileFailure::kNone) return state_->remove_failure;
    if (!state_->files.count(name)) return FileFailure::kOther;
    if (InUse(name)) return FileFailure::kInUse;
    state_->files.erase(name);
    return {};
  }
  FileResult Rename(const std::string& from, const std::string& to) override {
    Log("rename " + from + " " + to);
    if (state_->rename_failures > 0) {
      --state_->rename_failures;
      return state_->rename_failure;
    }
    if (!state_->files.count(from) || state_->files.count(to)) return FileFailure::kOther;
    if (InUse(from)) return FileFailure::kInUse;
    state_->files[to] = state_->files[from];
    state_->files.erase(from);
    return {};
  }
  AppendOpening OpenForAppend(const std::string& name) override {
    Log("open " + name);
    if (state_->open_failure != FileFailure::kNone) return {nullptr, state_->open_failure};
    if (state_->held.count(name)) return {nullptr, FileFailure::kInUse};
    state_->files[name];  // created empty when missing, never truncated
    ++state_->open[name];
    return {std::make_unique<File>(state_, name), {}};
  }
  std::optional<std::int64_t> Size(const std::string& name) override {
    if (state_->size_override) return state_->size_override;
    auto it = state_->files.find(name);
    if (it == state_->files.end()) return std::nullopt;
    return static_cast<std::int64_t>(it->second.size());
  }

  bool ReadAll(const std::string& name,
               const std::function<void(std::string_view)>& piece) override {
    Log("read " + name);
    auto it = state_->files.find(name);
    if (state_->fail_read || it == state_->files.end()) return false;
    // In two pieces, so that a reader that keeps only the last piece is caught.
    const std::string_view bytes = it->second;
    piece(bytes.substr(0, bytes.size() / 2));
    piece(bytes.substr(bytes.size() / 2));
    return true;
  }
  std::u16string FolderName() override { return u"C:\\Games\\Diablo II"; }
  std::u16string DriveName() override { return u"C:\\"; }

  // Test access.
  void Put(const std::string& name, std::string bytes) { state_->files[name] = std::move(bytes); }
  bool Exists(const std::string& name) const { return state_->files.count(name) != 0; }
  std::string Content(const std::string& name) const {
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

  // Faults, each with its kind.
  void FailAppends(bool fail, std::size_t written_before_failure = 0,
                   FileFailure kind = FileFailure::kOther) {
    state_->append_failure = fail ? kind : FileFailure::kNone;
    state_->partial_write = written_before_failure;
  }
  void FailRenames(int times, FileFailure kind = FileFailure::kOther) {
    state_->rename_failures = times;
    state_->rename_failure = kind;
  }
  void FailOpen(bool fail, FileFailure kind = FileFailure::kOther) {
    state_->open_failure = fail ? kind : FileFailure::kNone;
  }
  void FailRemove(bool fail, FileFailure kind = FileFailure::kOther) {
    state_->remove_failure = fail ? kind : FileFailure::kNone;
  }
  void FailFlush(bool fail, FileFailure kind = FileFailure::kOther) {
    state_->flush_failure = fail ? kind : FileFailure::kNone;
  }
  // Another program holds the file open: it can be neither removed, renamed nor opened.
  void Hold(const std::string& name, bool held = true) {
    if (held) {
      state_->held.insert(name);
    } else {
      state_->held.erase(name);
    }
  }
  void FailRead(bool fail) { state_->fail_read = fail; }
  void OverrideSize(std::optional<std::int64_t> size) { state_->size_override = size; }

 private:
  struct State {
    std::map<std::string, std::string> files;
    std::map<std::string, int> open;
    std::set<std::string> not_ordinary;
    std::set<std::string> directories;
    std::set<std::string> held;
    std::vector<std::string> log;
    FileFailure append_failure = FileFailure::kNone;
    std::size_t partial_write = 0;
    int rename_failures = 0;
    FileFailure rename_failure = FileFailure::kOther;
    FileFailure open_failure = FileFailure::kNone;
    FileFailure remove_failure = FileFailure::kNone;
    FileFailure flush_failure = FileFailure::kNone;
    bool fail_read = false;
    std::optional<std::int64_t> size_override;
  };

  class File : public WritableFile {
   public:
    File(std::shared_ptr<State> state, std::string name)
        : state_(std::move(state)), name_(std::move(name)) {}
    ~File() override { Close(); }
    FileResult Append(std::string_view bytes) override {
      if (closed_) return FileFailure::kOther;
      state_->log.push_back("append " + name_ + " " + std::to_string(bytes.size()));
      if (state_->append_failure != FileFailure::kNone) {
        state_->files[name_].append(bytes.substr(0, state_->partial_write));
        return state_->append_failure;
      }
      state_->files[name_].append(bytes);
      return {};
    }
    FileResult Flush() override {
      state_->log.push_back("flush " + name_);
      if (closed_) return FileFailure::kOther;
      return state_->flush_failure;
    }
    FileResult Close() override {
      if (closed_) return FileFailure::kOther;
      closed_ = true;
      state_->log.push_back("close " + name_);
      --state_->open[name_];
      return {};
    }

   private:
    std::shared_ptr<State> state_;
    std::string name_;
    bool closed_ = false;
  };

  void Log(std::string entry) { state_->log.push_back(std::move(entry)); }
  bool InUse(const std::string& name) { return state_->open[name] > 0 || state_->held.count(name); }

  std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
