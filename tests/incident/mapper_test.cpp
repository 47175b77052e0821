#include "incident/mapper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "json/json.hpp"

namespace korvane {
namespace {

using testing::ReadFile;
using testing::TempDir;

std::string Body(const std::string& source) {
  auto body = BuildJsonBodyFromBytes(source, "t.json");
  return body ? *body : "error: " + body.error().Message();
}

TEST(MapperTest, WorkedExampleByteForByte) {
  InitIncidentMapping();
  const std::string want = ReadFile(KORVANE_TEST_DATA "/worked_example.body");
  ASSERT_FALSE(want.empty());
  auto body = BuildJsonBody(KORVANE_TEST_DATA "/worked_example.json");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, want);
}

TEST(MapperTest, TopLevelForms) {
  struct Case {
    std::string source;
    const char* want;
  };
  const Case cases[] = {
      {R"({"extra":"not passed on","CaseNumber":"x","caseNumber":"y"})", "{}"},
      {"{}", "{}"},
      {"null", "{}"},
      {" \t\r\n null \n", "{}"},
      // The later of two equal names wins, in the record and in copied objects.
      {R"({"caseinfo":"a","caseinfo":"b"})", R"({"incidentDescription":"b"})"},
      {R"({"caselocation":{"street":"Hauptstraße 1","city":"Nord","city":"Süd"}})",
       R"({"incidentLocation":{"city":"Süd","street":"Hauptstraße 1"}})"},
      // Values are copied unchanged whatever their type, and written canonically.
      {R"({"caselat":2024011500000012345,"caselon":-0.0,"casetime":[1E2,true,null],
          "caseinfo":"<ä>\u2028&"})",
       R"({"incidentDescription":"\u003cä\u003e\u2028\u0026","incidentLatitude":2024011500000012300,)"
       R"("incidentLongitude":-0,"incidentStart":[100,true,null]})"},
      {R"({"caseinfo":"\ud800x","caselocation":"a\u0000b\u001f"})",
       "{\"incidentDescription\":\"\xEF\xBF\xBDx\",\"incidentLocation\":\"a\\u0000b\\u001f\"}"},
      {"{\"caseinfo\":\"bad \xff byte\"}", "{\"incidentDescription\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Body(c.source), c.want) << c.source;
  }
}

// The reader allows 10000 levels; copying and writing such a value must not
// run out of stack (upload tasks run on threads of their own).
TEST(MapperTest, DeepestReadableValueIsCopied) {
  const std::string nested = std::string(9999, '[') + std::string(9999, ']');
  std::string body;
  std::thread worker([&] { body = Body(R"({"caselocation":)" + nested + "}"); });
  worker.join();
  EXPECT_EQ(body, R"({"incidentLocation":)" + nested + "}");
}

TEST(MapperTest, CategoryFromKeywords) {
  struct Case {
    std::string source;
    const char* want;
  };
  const Case cases[] = {
      {R"({"caseheadword":null,"casecategory":"Brand"})",
       R"({"incidentCategory":"Brand","incidentTitle":null})"},
      {R"({"caseheadword":"Feuer","casecategory":5})",
       R"({"incidentCategory":5,"incidentTitle":"Feuer"})"},
      {R"({"caseheadword":"B 3","casecategory":5})",
       R"({"incidentCategory":"B 3","incidentTitle":"B 3"})"},
      {R"({"caseheadword":"THL 1"})", R"({"incidentCategory":"THL 1","incidentTitle":"THL 1"})"},
      {R"({"caseheadword":"Feuer","casecategory":"Brand"})",
       R"({"incidentCategory":"Brand","incidentTitle":"Feuer"})"},
      {R"({"casecategory":""})", R"({"incidentCategory":""})"},
      {R"({"casecategory":null})", R"({"incidentCategory":null})"},
      {R"({"caseheadword":"b3","casecategory":{"b":1}})",
       R"({"incidentCategory":"B 3","incidentTitle":"b3"})"},
      // Title and category are read as one text joined by a blank.
      {R"({"caseheadword":"B","casecategory":"3"})",
       R"({"incidentCategory":"B 3","incidentTitle":"B"})"},
      {R"({"caseheadword":"Wohnungsbrand B 3","casecategory":"b3 THL1"})",
       R"({"incidentCategory":"B 3 / THL 1","incidentTitle":"Wohnungsbrand B 3"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Body(c.source), c.want) << c.source;
  }
}

TEST(MapperTest, IncidentId) {
  struct Case {
    std::string source;
    const char* want;
  };
  const Case cases[] = {
      {R"({"casenumber":"B 1.2 240115 17","casenumbershort":"K17","casetime":"2024-01-15"})",
       R"({"incidentId":"K17 2024-01-15","incidentStart":"2024-01-15"})"},
      {R"({"casenumber":"B 1.2 240115 17","casenumbershort":""})", R"({"incidentId":"B17"})"},
      {R"({"casenumber":"B 1.2 240115 17","casenumbershort":17})", R"({"incidentId":"B17"})"},
      {R"({"casenumber":"X","casenumbershort":"F 1.2 240115 9"})", R"({"incidentId":"F9"})"},
      {R"({"casenumbershort":"K17","casetime":"2024-01-15T23:30:00-05:00"})",
       R"({"incidentId":"K17 2024-01-15","incidentStart":"2024-01-15T23:30:00-05:00"})"},
      {R"({"casenumber":4711,"casetime":"2024-01-15"})",
       R"({"incidentId":4711,"incidentStart":"2024-01-15"})"},
      {R"({"casenumber":"","casetime":"2024-01-15"})",
       R"({"incidentId":" 2024-01-15","incidentStart":"2024-01-15"})"},
      {R"({"casenumber":null})", R"({"incidentId":null})"},
      {R"({"casenumber":null,"casenumbershort":"K1"})", R"({"incidentId":"K1"})"},
      {R"({"casenumber":"B 1.2 240115 17","casetime":20240115})",
       R"({"incidentId":"B17","incidentStart":20240115})"},
      {R"({"casenumbershort":"","casetime":"2024-01-15"})", R"({"incidentStart":"2024-01-15"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Body(c.source), c.want) << c.source;
  }
}

TEST(MapperTest, DepartmentsOnlyWhenOneQualifies) {
  EXPECT_EQ(Body(R"({"caseDepartments":[{"viewName":""},42,{"viewName":7}]})"), "{}");
  EXPECT_EQ(Body(R"({"caseDepartments":{"viewName":"Nord"}})"), "{}");
  EXPECT_EQ(Body(R"({"caseinfo":"x","caseDepartments":[{"viewName":"Nord","alarmedAt":3}]})"),
            R"({"incidentDescription":"x",)"
            R"("incidentInformed":[{"department":"Nord","informedAt":3,"vehicles":null}]})");
}

TEST(MapperTest, CountsTheExpectedFieldsTheSourceHolds) {
  struct Case {
    std::string source;
    std::size_t want;
  };
  const Case cases[] = {
      {R"({"extra": 1})", 0},
      {"null", 0},
      {R"({"CaseNumber": "B 1", "incidentId": "B 1"})", 0},  // names compare exactly
      {R"({"caseheadword": null})", 1},
      {R"({"casenumbershort": ""})", 1},
      {R"({"caseDepartments": []})", 1},
      {ReadFile(KORVANE_TEST_DATA "/worked_example.json"), 9},
  };
  for (const Case& c : cases) {
    std::size_t found = 99;
    ASSERT_TRUE(BuildJsonBodyFromBytes(c.source, "t.json", &found).has_value()) << c.source;
    EXPECT_EQ(found, c.want) << c.source;
  }
  std::size_t untouched = 99;
  EXPECT_FALSE(BuildJsonBodyFromBytes("[1]", "t.json", &untouched).has_value());
  EXPECT_EQ(untouched, 99u);
}

TEST(MapperTest, ResolvePath) {
  auto data = json::Parse(R"({"a":{"b":{"c":1},"n":null,"":"empty"},"n":null,"s":"t"})");
  ASSERT_TRUE(data);
  struct Case {
    const char* path;
    const char* want;  // nullptr: not found
  };
  const Case cases[] = {
      {"a.b.c", "1"},       {"a.b", R"({"c":1})"}, {"n", "null"},    {"a.n", "null"},
      {"a.", R"("empty")"}, {"s", R"("t")"},       {"a.x", nullptr}, {"a.b.c.d", nullptr},
      {"n.x", nullptr},     {"s.x", nullptr},      {"A", nullptr},   {"x", nullptr},
  };
  for (const Case& c : cases) {
    const json::Value* v = ResolvePath(*data, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << c.path;
    } else {
      ASSERT_NE(v, nullptr) << c.path;
      EXPECT_EQ(json::Write(*v), c.want) << c.path;
    }
  }
  EXPECT_EQ(ResolvePath(json::Value(), "a"), nullptr);
  EXPECT_EQ(ResolvePath(json::Value(json::Array{json::Value(1)}), "a"), nullptr);
}

TEST(MapperTest, InvalidJsonNamesTheFileAndKeepsTheReaderError) {
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  const std::string inputs[] = {
      "[1]",
      "\"text\"",
      "42",
      "true",
      "false",
      "\xEF\xBB\xBF{}",
      "{} {}",
      "{}{}",
      "",
      "   ",
      "{\"a\":1,}",
      "{'a':1}",
      "NaN",
      "{\"a\":1e400}",
      "// c\n{}",
      "{\"a\":\"\x01\"}",
      "{\"a\":[" + deep + "]}",
  };
  for (const std::string& in : inputs) {
    auto body = BuildJsonBodyFromBytes(in, "incident.json");
    ASSERT_FALSE(body) << in << " gave " << *body;
    const Error& err = body.error();
    ASSERT_NE(err.Cause(), nullptr) << in;
    EXPECT_EQ(err.Message(), "invalid JSON in incident.json: " + err.Cause()->Message()) << in;
    EXPECT_FALSE(err.Cause()->Message().empty()) << in;
  }
}

TEST(MapperTest, FileErrors) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.json";
  auto body = BuildJsonBody(missing);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(body.error().Errno(), ENOENT);

  const std::string sub = dir.path() + "/sub.json";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  body = BuildJsonBody(sub);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Message(), "read " + sub + ": is a directory");

  // The error names the file without its directory.
  const std::string bad = dir.Write("bad.json", "[1,2]");
  body = BuildJsonBody(bad);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Message().rfind("invalid JSON in bad.json: ", 0), 0u)
      << body.error().Message();

  if (::geteuid() != 0) {
    const std::string locked = dir.Write("locked.json", "{}");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    body = BuildJsonBody(locked);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(), "open " + locked + ": permission denied");
  }
}

TEST(MapperTest, EachCallReadsTheFileAsItIsNow) {
  TempDir dir;
  const std::string path = dir.Write("incident.json", R"({"casenumber":"A 1.1 240115 1"})");
  EXPECT_EQ(BuildJsonBody(path).value_or("error"), R"({"incidentId":"A1"})");
  // A larger file than before, written in place: the whole of it is read.
  dir.Write("incident.json",
            R"({"casenumber":"B 1.2 240115 17","caseinfo":")" + std::string(100000, 'x') + R"("})");
  auto body = BuildJsonBody(path);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(),
            100000 + std::string(R"({"incidentDescription":"","incidentId":"B17"})").size());
}

TEST(MapperTest, ManyThreadsBuildBodiesAtOnce) {
  const std::string want = ReadFile(KORVANE_TEST_DATA "/worked_example.body");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto body = BuildJsonBody(KORVANE_TEST_DATA "/worked_example.json");
        if (!body || *body != want) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace korvane
