/*
 * Keeps header fields in one vector searched linearly by ASCII case-insensitive name. A second
 * vector holds emptied fields that recycle stores and add reuses, so their strings are assigned
 * into rather than allocated again.
 */
#include "http/headers.h"

#include <algorithm>

namespace http {

namespace {
// Only A-Z is lowered; every other byte is compared as it is.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& h : items_)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

std::string_view Headers::value(std::string_view name) const {
  const std::string* v = get(name);
  return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : items_)
    if (iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // One pass: the first field of that name takes the value, any later ones go.
  auto same = [&](const Header& h) { return iequals(h.name, name); };
  auto it = std::find_if(items_.begin(), items_.end(), same);
  if (it == items_.end()) return add(name, value);
  // The field keeps its place in the list but takes the caller's spelling of the name: with
  // "Content-Type" present, set("content-type", v) leaves "content-type".
  it->name.assign(name);
  it->value.assign(value);
  // Only fields after the first match are searched here, since none before it matched.
  items_.erase(std::remove_if(it + 1, items_.end(), same), items_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // No spare field left: new strings are allocated.
  if (spare_.empty()) {
    items_.push_back(Header{std::string(name), std::string(value)});
    return;
  }
  // The assigned strings reuse the spare field's capacity when it is large enough.
  Header h = std::move(spare_.back());
  spare_.pop_back();
  h.name.assign(name);
  h.value.assign(value);
  items_.push_back(std::move(h));
}

void Headers::recycle() {
  // Fields that grew large are not worth keeping.
  constexpr size_t kKeptBytes = 1024;
  for (Header& h : items_) {
    // A field whose name or value capacity exceeds 1024 bytes is dropped with items_, freeing its
    // memory.
    if (h.name.capacity() > kKeptBytes || h.value.capacity() > kKeptBytes) continue;
    spare_.push_back(std::move(h));
  }
  items_.clear();
}

void Headers::remove(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const Header& h) { return iequals(h.name, name); }),
               items_.end());
}

}  // namespace http
