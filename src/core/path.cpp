/*
 * Splits and rebuilds path texts by their slashes alone. Clean builds its result element by
 * element, and Dir passes its cut through it; Base and Ext search from the end.
 */
#include "core/path.hpp"

#include "core/text.hpp"

namespace korvane::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  // Length of out that ".." may not back up over (the root, or a leading
  // run of ".." elements of a relative path).
  std::size_t floor = out.size();
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      // "a/../../b" goes from "a" to empty, then to ".." with floor 2, and ends as "../b".
      if (out.size() > floor) {
        // Drop the last element and the separator before it.
        std::size_t cut = out.size();
        while (cut > floor && out[cut - 1] != '/') --cut;
        // "/a/b" is cut to "/a", but "/a" stops at the floor and keeps its root slash.
        if (cut > floor) --cut;  // the separator
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    // The root slash already separates the first element.
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/"; without it the empty text would become ".".
  return Clean(p.substr(0, slash + 1));
}

std::string_view Ext(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    // A dot in a directory name does not count: "a.d/b" has no extension.
    if (c == '/') break;
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

std::string LowerExt(std::string_view p) { return AsciiLower(Ext(p)); }

}  // namespace korvane::path
