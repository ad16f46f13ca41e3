// A small read-only layer over cJSON for the servers' replies. It keeps the behaviour the daemon
// relies on: a key finds the first member whose name matches without regard to letter case,
// members are visited in document order, integers are read as cJSON gives them. A member of the
// wrong type counts as missing.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <string_view>

namespace appmeter {

// A view of one value inside a parsed document; valid while the document lives.
class JsonValue {
 public:
  JsonValue() = default;
  explicit JsonValue(const cJSON* item) : item_(item) {}

  bool present() const { return item_ != nullptr; }
  // The member named `key` (first match, any letter case) of an object, or an absent value.
  JsonValue get(const char* key) const;
  // The text of a string value; nothing for any other type.
  std::optional<std::string_view> text() const;
  // The integer value of a number (cJSON's valueint); nothing for any other type.
  std::optional<int> integer() const;
  // The value of a number that is a whole number within int's range (1.5 is not); nothing else.
  std::optional<int> whole() const;
  // Arrays and objects: their entries in document order.
  bool is_list() const;       // an array
  bool is_container() const;  // an array or an object
  int size() const;
  JsonValue at(int index) const;
  // The member that follows this one in its object or array (document order).
  JsonValue next() const;
  const char* name() const;  // member name, or ""

 private:
  const cJSON* item_ = nullptr;
};

// A parsed document, released when it goes out of scope.
class JsonDoc {
 public:
  // Parses `text`; an empty or malformed text gives a document that is not ok().
  static JsonDoc parse(const char* text);
  bool ok() const { return root_ != nullptr; }
  JsonValue root() const { return JsonValue(root_.get()); }
  JsonValue get(const char* key) const { return root().get(key); }

 private:
  struct Deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
  };
  std::unique_ptr<cJSON, Deleter> root_;
};

}  // namespace appmeter
