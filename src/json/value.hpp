#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::json {

class Value;

// Members in document order. A document may repeat a name; every occurrence
// is kept so a decoder can see the order, and lookups return the last one
// (the last duplicate wins).
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;
using Array = std::vector<Value>;

struct Null {
  bool operator==(const Null&) const = default;
};

// A generic JSON value: null, bool, number (double), text, array or object.
class Value {
 public:
  Value() = default;
  Value(Null) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Copying, comparing and destroying walk nested values with an explicit
  // work list rather than recursion, so a value of any depth is safe to
  // copy, compare and drop. The writer (Write) does recurse, one call per
  // level: it relies on the reader's limit of 10000 levels, which a
  // thread's default stack holds.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsNumber() const { return std::holds_alternative<double>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsArray() const { return std::holds_alternative<Array>(v_); }
  bool IsObject() const { return std::holds_alternative<Object>(v_); }

  // Typed access; nullptr when the value holds another type.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const double* AsNumber() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }
  Array* AsArray() { return std::get_if<Array>(&v_); }
  Object* AsObject() { return std::get_if<Object>(&v_); }

  // Member lookup on an object: the last member with exactly this name, or
  // nullptr when absent or when this value is not an object.
  const Value* Get(std::string_view name) const {
    const Object* o = AsObject();
    if (o == nullptr) return nullptr;
    for (auto it = o->rbegin(); it != o->rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

  bool operator==(const Value& other) const;

 private:
  std::variant<Null, bool, double, std::string, Array, Object> v_;
};

}  // namespace korvane::json
