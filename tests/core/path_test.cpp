/*
 * Feeds path strings to the cleaning and splitting functions and compares exact results, with no
 * files set up.
 */
#include "core/path.hpp"

#include <gtest/gtest.h>

namespace korvane::path {
namespace {

TEST(PathTest, Clean) {
  // A ".." removes the name before it, vanishes at the root, and stays where a relative path has
  // nothing left to remove: a/b/../../.. gives "..", but /../a/../.. gives "/".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/data//in/", "/data/in"},
      {"/data/./in/.", "/data/in"},
      {"/data/x/../in", "/data/in"},
      {"/..", "/"},
      {"/../a/../..", "/"},
      {"a/..", "."},
      {"a/b/../../..", ".."},
      {"../../x/..", "../.."},
      {"./../a//b/", "../a/b"},
      {" /data", " /data"},
      {"a/.../b", "a/.../b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Clean(in), want) << "'" << in << "'";
}

TEST(PathTest, BaseDirExt) {
  EXPECT_EQ(Base("/home/pi/jsons/a.json"), "a.json");
  EXPECT_EQ(Base("/home/pi/jsons/"), "jsons");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("file"), "file");

  EXPECT_EQ(Dir("/home/pi/jsons/a.json"), "/home/pi/jsons");
  // Dir also cleans what it returns.
  EXPECT_EQ(Dir("/home//pi/./x"), "/home/pi");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("a.json"), ".");

  EXPECT_EQ(Ext("/x/a.JSON"), ".JSON");
  EXPECT_EQ(Ext("/x/a.tar.gz"), ".gz");
  // Only the last element counts, so the dot in x.d gives no extension.
  EXPECT_EQ(Ext("/x.d/noext"), "");
  EXPECT_EQ(Ext("/x/.hidden"), ".hidden");
  EXPECT_EQ(Ext("/x/trailing."), ".");
}

}  // namespace
}  // namespace korvane::path
