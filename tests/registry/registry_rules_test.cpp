/*
 * Parameterized tests run the registry helpers and the RegistryStore interface against every store
 * kind that PlatformStores lists. Cases write values through the helpers or raw through the store,
 * then compare the helper's text with the stored type and bytes. Further tests cover key creation,
 * case-insensitive lookup, the two-step size query, and a value that grows between the size query
 * and the read. Each test gets a fresh fixture from its StoreKind factory and writes under that
 * fixture's Base path.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "tests/registry/store_fixture.h"

namespace tolvane {
namespace {

using testing_support::PlatformStores;
using testing_support::StoreFixture;
using testing_support::StoreKind;

using namespace std::string_literals;

struct Stored {
  std::uint32_t type;
  std::string bytes;
};

// Reads a value's type and bytes straight from the store.
std::optional<Stored> ReadStored(RegistryStore& store, const std::string& subkey,
                                 const std::string& name) {
  RegKey key = 0;
  if (store.OpenKey(kHkeyCurrentUser, subkey, &key) != kErrorSuccess) return std::nullopt;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::optional<Stored> result;
  // The first query passes a null buffer to learn the size. The second reads into a buffer of that
  // size, and the size it reports then trims the string. A missing key or value gives nullopt.
  if (store.QueryValue(key, name, &type, nullptr, &size) == kErrorSuccess) {
    std::string bytes(size, '\0');
    if (store.QueryValue(key, name, &type, reinterpret_cast<std::uint8_t*>(bytes.data()), &size) ==
        kErrorSuccess) {
      bytes.resize(size);
      result = Stored{type, bytes};
    }
  }
  // The key is closed on every path after a successful open, so ReadStored itself leaves no handle
  // for the OpenHandles check to find.
  store.CloseKey(key);
  return result;
}

// Writes any type and byte layout straight into the store. An ASSERT failing inside this void
// helper returns only from the helper, so the calling test goes on.
void WriteRaw(RegistryStore& store, const std::string& subkey, const std::string& name,
              std::uint32_t type, std::string_view bytes) {
  RegKey key = 0;
  ASSERT_EQ(store.CreateKey(kHkeyCurrentUser, subkey, &key), kErrorSuccess);
  ASSERT_EQ(store.SetValue(key, name, type, bytes), kErrorSuccess);
  ASSERT_EQ(store.CloseKey(key), kErrorSuccess);
}

// SetUp builds a new store fixture for each test. Cases within one test share that store and are
// kept apart only by key path.
class RegistryRules : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { fixture_ = GetParam().make(); }
  RegistryStore& store() { return fixture_->Store(); }
  std::string Key(const std::string& sub) const { return fixture_->Base() + "\\" + sub; }
  std::unique_ptr<StoreFixture> fixture_;
};

// One write to a value: through a helper, or straight into the store for the types and byte
// layouts that the helpers never write themselves.
struct Write {
  enum Kind { kString, kMultiString, kRaw } kind;
  std::string bytes;
  std::uint32_t type = kRegNone;           // kRaw only
  // With npos, all of bytes is written. A shorter length leaves the rest unwritten, as "abcX" with
  // length 3 writes only "abc".
  std::size_t length = std::string::npos;  // kRaw only: a prefix of `bytes`
};

Write String(std::string text) {
  return {Write::kString, std::move(text)};
}
Write Multi(std::string text) {
  return {Write::kMultiString, std::move(text)};
}
Write Raw(std::uint32_t type, std::string bytes, std::size_t length = std::string::npos) {
  return {Write::kRaw, std::move(bytes), type, length};
}

struct Case {
  const char* label;
  std::vector<Write> writes;                    // in order, to "Value" under the case's key
  std::string text;                             // what GetRegValue gives
  std::optional<Stored> stored = std::nullopt;  // what the store holds afterwards
  const char* read_name = "Value";
  bool read_upper_case = false;  // key path and name read in upper case
};

// Changes only ASCII a to z. Every other byte, including code page bytes above 127, passes through
// unchanged.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

TEST_P(RegistryRules, ValuesReadAndStoreByTheByteRules) {
  // A string reads up to its first NUL or its stored length. Binary reads its first two bytes as a
  // little-endian signed 16-bit number: "\x2c\x01" is 0x012c = 300, a single byte is the low byte,
  // and empty is 0. Dword, expandable string, multi-string and missing values read as empty.
  const std::vector<Case> cases = {
      {"string round trip", {String("2")}, "2", Stored{kRegSz, "2"}},
      {"string of an identifier",
       {String("5f2a9c0e-patch 1.14d")},
       "5f2a9c0e-patch 1.14d",
       Stored{kRegSz, "5f2a9c0e-patch 1.14d"}},
      {"empty string", {String("")}, "", Stored{kRegSz, ""}},
      {"code page byte", {String("Caf\xe9")}, "Caf\xe9", Stored{kRegSz, "Caf\xe9"}},
      {"shorter string replaces longer whole",
       {String("123456"), String("1")},
       "1",
       Stored{kRegSz, "1"}},
      {"multi-string keeps exactly its bytes",
       {Multi("a\0b\0\0"s)},
       "",
       Stored{kRegMultiSz, "a\0b\0\0"s}},
      {"multi-string replaces a string",
       {String("1"), Multi("x\0\0"s)},
       "",
       Stored{kRegMultiSz, "x\0\0"s}},
      // The byte after the data is not zero, so no store can find a NUL there by chance.
      {"stored string without NUL", {Raw(kRegSz, "abcX", 3)}, "abc"},
      {"stored string with NUL", {Raw(kRegSz, "abc\0"s)}, "abc"},
      {"string up to its first NUL", {Raw(kRegSz, "ab\0cd"s)}, "ab"},
      {"string of only a NUL", {Raw(kRegSz, "\0"s)}, ""},
      {"binary 32767", {Raw(kRegBinary, "\xff\x7f")}, "32767"},
      {"binary -1", {Raw(kRegBinary, "\xff\xff")}, "-1"},
      {"binary 300", {Raw(kRegBinary, "\x2c\x01")}, "300"},
      {"binary -32768", {Raw(kRegBinary, "\x00\x80"s)}, "-32768"},
      {"binary one byte is the low byte", {Raw(kRegBinary, "\xff")}, "255"},
      {"binary longer counts two bytes", {Raw(kRegBinary, "\x2c\x01\x7f\x7f\x7f")}, "300"},
      {"binary empty", {Raw(kRegBinary, "")}, "0"},
      {"dword", {Raw(kRegDword, "\x01\x00\x00\x00"s)}, ""},
      {"expandable string", {Raw(kRegExpandSz, "abc\0"s)}, ""},
      {"missing value", {String("x")}, "", std::nullopt, "Other"},
      {"key path and name in another case", {String("2")}, "2", std::nullopt, "Value", true},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // Each case writes under its own key, Case<i>\Value, so earlier cases cannot change what a
    // later one reads.
    std::string key = Key("Case" + std::to_string(i) + "\\Value");
    for (const Write& w : c.writes) {
      switch (w.kind) {
        case Write::kString:
          SetRegString(store(), kHkeyCurrentUser, key, "Value", w.bytes);
          break;
        case Write::kMultiString:
          SetRegMultiString(store(), kHkeyCurrentUser, key, "Value", w.bytes);
          break;
        case Write::kRaw:
          WriteRaw(store(), key, "Value", w.type, std::string_view(w.bytes).substr(0, w.length));
          break;
      }
    }
    // When read_upper_case is set, the write uses the original spelling and the read uses the
    // upper-cased path and name. This checks that the store matches case-insensitively.
    std::string read_key = c.read_upper_case ? Upper(key) : key;
    std::string read_name = c.read_upper_case ? Upper(c.read_name) : c.read_name;
    EXPECT_EQ(GetRegValue(store(), kHkeyCurrentUser, read_key, read_name), c.text);
    if (c.stored) {
      auto stored = ReadStored(store(), key, "Value");
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->type, c.stored->type);
      std::string bytes = stored->bytes;
      // A store that reports MayAddStringNul may keep a terminating NUL after a kRegSz string.
      // Exactly one extra trailing NUL is dropped before comparing, and only for that type.
      if (fixture_->MayAddStringNul() && stored->type == kRegSz &&
          bytes == c.stored->bytes + '\0') {
        bytes.pop_back();
      }
      EXPECT_EQ(bytes, c.stored->bytes);
    }
  }
  // A store that cannot count handles returns nullopt and skips this check. Any other store must
  // show every key closed after all the cases.
  if (auto open = fixture_->OpenHandles()) {
    EXPECT_EQ(*open, 0u) << "a helper left a key open";
  }
}

TEST_P(RegistryRules, ReadingNeverCreatesAKey) {
  // A read below a missing key must return empty and must not create even the first missing level.
  EXPECT_EQ(GetRegValue(store(), kHkeyCurrentUser, Key("Missing\\Deeper"), "PatchInfo"), "");
  RegKey key = 0;
  EXPECT_EQ(store().OpenKey(kHkeyCurrentUser, Key("Missing"), &key), kErrorFileNotFound);
}

TEST_P(RegistryRules, WritingCreatesTheWholePath) {
  SetRegString(store(), kHkeyCurrentUser, Key("A\\B\\C"), "PatchStatus", "1");
  // Opening "a\b\c" in lower case also checks that the created path is matched case-insensitively.
  for (const char* level : {"A", "A\\B", "a\\b\\c"}) {
    RegKey key = 0;
    ASSERT_EQ(store().OpenKey(kHkeyCurrentUser, Key(level), &key), kErrorSuccess) << level;
    store().CloseKey(key);
  }
  EXPECT_EQ(GetRegValue(store(), kHkeyCurrentUser, Key("A\\B\\C"), "PatchStatus"), "1");

  // A created key exists without any value.
  RegKey created = 0;
  ASSERT_EQ(store().CreateKey(kHkeyCurrentUser, Key("Empty"), &created), kErrorSuccess);
  store().CloseKey(created);
  RegKey opened = 0;
  ASSERT_EQ(store().OpenKey(kHkeyCurrentUser, Key("EMPTY"), &opened), kErrorSuccess);
  store().CloseKey(opened);
}

// The size protocol of RegQueryValueExA, which the helpers and every store double rely on.
TEST_P(RegistryRules, QueryReportsSizesLikeWindows) {
  WriteRaw(store(), Key("Sizes"), "Blob", kRegBinary, "hello");
  RegKey key = 0;
  ASSERT_EQ(store().OpenKey(kHkeyCurrentUser, Key("Sizes"), &key), kErrorSuccess);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(store().QueryValue(key, "Blob", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(type, kRegBinary);
  EXPECT_EQ(size, 5u);

  std::uint8_t buffer[8] = {};
  size = 2;
  // A buffer that is too small gives kErrorMoreData and reports the full size needed. The value
  // names here differ only in case from "Blob".
  EXPECT_EQ(store().QueryValue(key, "blob", &type, buffer, &size), kErrorMoreData);
  EXPECT_EQ(size, 5u);

  size = sizeof buffer;
  ASSERT_EQ(store().QueryValue(key, "BLOB", &type, buffer, &size), kErrorSuccess);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");

  EXPECT_EQ(store().QueryValue(key, "Missing", &type, nullptr, &size), kErrorFileNotFound);
  // Handle 0 must be refused. Any failure code is accepted.
  EXPECT_NE(store().QueryValue(0, "Blob", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(store().CloseKey(key), kErrorSuccess);
}

// Another writer may change a value between the size query and the read.
class GrowsOnFirstSizeQuery final : public RegistryStore {
 public:
  GrowsOnFirstSizeQuery(RegistryStore& inner, std::string key) : inner_(inner), key_(key) {}
  RegStatus OpenKey(RegKey parent, const std::string& path, RegKey* key) override {
    return inner_.OpenKey(parent, path, key);
  }
  RegStatus CreateKey(RegKey parent, const std::string& path, RegKey* key) override {
    return inner_.CreateKey(parent, path, key);
  }
  // Forwards every call to inner_. After the first size-only query (null data), it rewrites the
  // value to a longer string, so the caller's follow-up read meets a size that is already stale.
  // The status returned is from before the rewrite.
  RegStatus QueryValue(RegKey key, const std::string& name, std::uint32_t* type, std::uint8_t* data,
                       std::uint32_t* size) override {
    RegStatus status = inner_.QueryValue(key, name, type, data, size);
    if (data == nullptr && !grown_) {
      grown_ = true;
      SetRegString(inner_, kHkeyCurrentUser, key_, name, "a much longer identifier");
    }
    return status;
  }
  RegStatus SetValue(RegKey key, const std::string& name, std::uint32_t type,
                     std::string_view data) override {
    return inner_.SetValue(key, name, type, data);
  }
  RegStatus CloseKey(RegKey key) override { return inner_.CloseKey(key); }

 private:
  RegistryStore& inner_;
  std::string key_;
  bool grown_ = false;
};

TEST_P(RegistryRules, ReadFollowsAValueThatGrowsMeanwhile) {
  SetRegString(store(), kHkeyCurrentUser, Key("Race"), "PatchInfo", "short");
  GrowsOnFirstSizeQuery racing(store(), Key("Race"));
  // The expected result is the new, longer text, not the old one and not a truncated one. So
  // GetRegValue must cope with a read that follows a stale size.
  EXPECT_EQ(GetRegValue(racing, kHkeyCurrentUser, Key("Race"), "PatchInfo"),
            "a much longer identifier");
}

// Each instantiation is named after its store kind, so a failure shows which store broke.
INSTANTIATE_TEST_SUITE_P(Stores, RegistryRules, ::testing::ValuesIn(PlatformStores()),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tolvane
