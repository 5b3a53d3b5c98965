#pragma once
// An ordered list of header fields with case-insensitive names, shared by requests and responses
// of every wire protocol.

#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  // The first value under name, or nullptr.
  const std::string* get(std::string_view name) const;
  // The first value under name, or the empty text.
  std::string_view value(std::string_view name) const;
  // Every value under name, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }

  // Replaces every value under name with this one.
  void set(std::string_view name, std::string_view value);
  // Adds a value; values already there stay.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  void clear() { items_.clear(); }
  // Removes every field as clear() does, but keeps their storage for the fields added next: a
  // Headers that is used again and again (a connection's stream) then allocates nothing for
  // fields of the same sizes.
  void recycle();

  // Calls edit(Header&) on every field in order, and removes those it answers false for. The
  // fields it keeps keep their storage: no field is copied.
  template <class Edit>
  void edit(Edit edit) {
    std::erase_if(items_, [&edit](Header& h) { return !edit(h); });
  }

 private:
  std::vector<Header> items_;
  std::vector<Header> spare_;  // emptied fields kept by recycle(), taken by add()
};

}  // namespace http
