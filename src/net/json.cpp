// Read-only access to parsed replies.

#include "net/json.h"

#include <climits>
#include <cmath>

namespace appmeter {

// A missing key yields an absent value, as a non-object does, so lookups can be chained and only
// the last result checked.
JsonValue JsonValue::get(const char* key) const {
  if (item_ == nullptr || !cJSON_IsObject(item_)) return JsonValue();
  return JsonValue(cJSON_GetObjectItem(item_, key));
}

std::optional<std::string_view> JsonValue::text() const {
  if (item_ == nullptr || !cJSON_IsString(item_) || item_->valuestring == nullptr) return {};
  // The view borrows the document's own bytes, so it must not outlive the JsonDoc.
  return std::string_view(item_->valuestring);
}

std::optional<int> JsonValue::integer() const {
  if (item_ == nullptr || !cJSON_IsNumber(item_)) return {};
  // cJSON truncates and saturates here: 1.5 reads as 1, 3000000000 as INT_MAX.
  return item_->valueint;
}

std::optional<int> JsonValue::whole() const {
  if (item_ == nullptr || !cJSON_IsNumber(item_)) return {};
  double v = item_->valuedouble;
  // The range test comes before the cast, which is undefined for a double outside int; written
  // negated, it also refuses NaN.
  if (!(v >= INT_MIN && v <= INT_MAX) || v != std::trunc(v)) return {};
  return static_cast<int>(v);
}

bool JsonValue::is_list() const {
  return item_ != nullptr && cJSON_IsArray(item_);
}

bool JsonValue::is_container() const {
  return item_ != nullptr && (cJSON_IsArray(item_) || cJSON_IsObject(item_));
}

int JsonValue::size() const {
  return is_container() ? cJSON_GetArraySize(item_) : 0;
}

JsonValue JsonValue::at(int index) const {
  if (!is_container()) return JsonValue();
  // Walks the list from its first entry on each call; next() takes one step.
  return JsonValue(cJSON_GetArrayItem(item_, index));
}

JsonValue JsonValue::next() const {
  return JsonValue(item_ != nullptr ? item_->next : nullptr);
}

const char* JsonValue::name() const {
  return item_ != nullptr && item_->string != nullptr ? item_->string : "";
}

JsonDoc JsonDoc::parse(const char* text) {
  JsonDoc doc;
  if (text != nullptr && *text != '\0') doc.root_.reset(cJSON_Parse(text));
  return doc;
}

}  // namespace appmeter
