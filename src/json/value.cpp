/*
 * Keeps pending nodes in a heap vector, so deep nesting costs heap and not stack. Destruction
 * moves children out of their parent before the parent goes, copying creates a container's slots
 * first and fills them through pointers, and equality compares pairs until one differs. The node
 * queued last is handled next, and no result depends on that order.
 */
#include "json/value.hpp"

#include <utility>
#include <vector>

namespace korvane::json {

namespace {

bool IsNonEmptyContainer(const Value& v) {
  if (const Array* a = v.AsArray()) return !a->empty();
  if (const Object* o = v.AsObject()) return !o->empty();
  return false;
}

// Moves every non-empty container child of v onto work, leaving v's own
// container holding only leaves, which then destroy without recursion.
void DetachNested(Value& v, std::vector<Value>& work) {
  if (Array* a = v.AsArray()) {
    for (Value& c : *a) {
      if (IsNonEmptyContainer(c)) work.push_back(std::move(c));
    }
  } else if (Object* o = v.AsObject()) {
    for (Member& m : *o) {
      if (IsNonEmptyContainer(m.second)) work.push_back(std::move(m.second));
    }
  }
}

bool HasNested(const Value& v) {
  if (const Array* a = v.AsArray()) {
    for (const Value& c : *a) {
      if (IsNonEmptyContainer(c)) return true;
    }
  } else if (const Object* o = v.AsObject()) {
    for (const Member& m : *o) {
      if (IsNonEmptyContainer(m.second)) return true;
    }
  }
  return false;
}

}  // namespace

Value::~Value() {
  // The common case (leaves only) needs no work list at all.
  if (!HasNested(*this)) return;
  // Each v below is destroyed at the end of its turn, which enters this destructor again, but by
  // then its non-empty children sit in work and HasNested is false. For [[[1]]], first [[1]] is
  // queued, then [1], so the calls do not pile up.
  std::vector<Value> work;
  DetachNested(*this, work);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    DetachNested(v, work);
  }
}

Value::Value(const Value& other) {
  if (!IsNonEmptyContainer(other)) {
    v_ = other.v_;  // a leaf or empty container: nothing nested to copy
    return;
  }
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (const Array* a = src->AsArray()) {
      // The slots get their final count before pointers to them are queued; growing the array
      // afterwards would leave those pointers dangling.
      dst->v_ = Array(a->size());
      Array& out = std::get<Array>(dst->v_);
      for (std::size_t i = 0; i < a->size(); ++i) work.emplace_back(&(*a)[i], &out[i]);
    } else if (const Object* o = src->AsObject()) {
      Object out;
      out.reserve(o->size());
      for (const Member& m : *o) out.emplace_back(m.first, Value());
      dst->v_ = std::move(out);
      Object& placed = std::get<Object>(dst->v_);
      for (std::size_t i = 0; i < o->size(); ++i) {
        work.emplace_back(&(*o)[i].second, &placed[i].second);
      }
    } else {
      dst->v_ = src->v_;
    }
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is complete before the old content goes, so a value can be assigned from one of its
  // own children.
  if (this != &other) *this = Value(other);
  return *this;
}

bool Value::operator==(const Value& other) const {
  std::vector<std::pair<const Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    // Equal indexes are what make the unchecked dereferences of b's array or object below valid.
    if (a->v_.index() != b->v_.index()) return false;
    if (const Array* x = a->AsArray()) {
      const Array& y = *b->AsArray();
      if (x->size() != y.size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) work.emplace_back(&(*x)[i], &y[i]);
    } else if (const Object* x = a->AsObject()) {
      const Object& y = *b->AsObject();
      if (x->size() != y.size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) {
        // Names are compared by position, so {"a":1,"b":2} and {"b":2,"a":1} are unequal.
        if ((*x)[i].first != y[i].first) return false;
        work.emplace_back(&(*x)[i].second, &y[i].second);
      }
    } else if (!(a->v_ == b->v_)) {
      return false;
    }
  }
  return true;
}

}  // namespace korvane::json
