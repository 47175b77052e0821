#include "incident/informed.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace korvane {
namespace {

// Entries as written into the body, for a record holding only this value
// under "caseDepartments"; "[]" means no entry qualifies.
std::string Informed(const std::string& departments) {
  auto source = json::Parse(R"({"caseDepartments":)" + departments + "}");
  if (!source) return "parse error: " + source.error().Message();
  return json::Write(json::Value(BuildInformed(*source)));
}

TEST(InformedTest, DepartmentsAndVehicles) {
  struct Case {
    const char* departments;
    const char* want;
  };
  const Case cases[] = {
      {R"([{"viewName":"Nord","alarmedAt":"2024-01-15T08:31:00+01:00",
           "caseVehicles":[{"viewName":"Tanker 2","typ":"TLF"},{"viewName":"Car 1"},
                           {"viewName":""},"x"]},
          {"viewName":"Süd"},{"viewName":""},42])",
       R"([{"department":"Nord","informedAt":"2024-01-15T08:31:00+01:00",)"
       R"j("vehicles":["Tanker 2 (TLF)","Car 1"]},)j"
       R"({"department":"Süd","informedAt":null,"vehicles":null}])"},
      // Nothing that qualifies.
      {"null", "[]"},
      {R"("Nord")", "[]"},
      {"5", "[]"},
      {R"({"viewName":"Nord"})", "[]"},
      {"[]", "[]"},
      {R"([1,"x",null,[],{},{"viewName":5},{"viewName":null},{"viewName":""},{"ViewName":"N"}])",
       "[]"},
      // informedAt passes any value through; null when absent.
      {R"([{"viewName":"A","alarmedAt":null},{"viewName":"B","alarmedAt":1.50},
           {"viewName":"C","alarmedAt":{"z":1,"a":[true]}}])",
       R"([{"department":"A","informedAt":null,"vehicles":null},)"
       R"({"department":"B","informedAt":1.5,"vehicles":null},)"
       R"({"department":"C","informedAt":{"a":[true],"z":1},"vehicles":null}])"},
      // Names are used as written, never trimmed; duplicates stay.
      {R"([{"viewName":"  "},{"viewName":"  "}])",
       R"([{"department":"  ","informedAt":null,"vehicles":null},)"
       R"({"department":"  ","informedAt":null,"vehicles":null}])"},
      // Vehicles: unusable types fall back to the name; no name drops the vehicle;
      // an empty or useless list gives null, never [].
      {R"([{"viewName":"A","caseVehicles":[{"viewName":"V1","typ":""},{"viewName":"V2","typ":null},
           {"viewName":"V3","typ":7},{"typ":"TLF"},{"viewName":7,"typ":"TLF"},
           {"viewName":"V1","typ":""}]},
          {"viewName":"B","caseVehicles":[]},
          {"viewName":"C","caseVehicles":[{"typ":"DLK"},"V"]},
          {"viewName":"D","caseVehicles":{"viewName":"V"}}])",
       R"([{"department":"A","informedAt":null,"vehicles":["V1","V2","V3","V1"]},)"
       R"({"department":"B","informedAt":null,"vehicles":null},)"
       R"({"department":"C","informedAt":null,"vehicles":null},)"
       R"({"department":"D","informedAt":null,"vehicles":null}])"},
      // The later of two equal member names counts.
      {R"([{"viewName":"","viewName":"Ost","alarmedAt":1,"alarmedAt":2}])",
       R"([{"department":"Ost","informedAt":2,"vehicles":null}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Informed(c.departments), c.want) << c.departments;
  }
}

TEST(InformedTest, RecordWithoutDepartments) {
  EXPECT_TRUE(BuildInformed(json::Value()).empty());
  EXPECT_TRUE(BuildInformed(json::Value(json::Object{{"casenumber", "x"}})).empty());
  const json::Array depts{json::Value(json::Object{{"viewName", "Nord"}})};
  EXPECT_TRUE(BuildInformed(json::Value(json::Object{{"CaseDepartments", depts}})).empty());
  EXPECT_EQ(BuildInformed(json::Value(json::Object{{"caseDepartments", depts}})).size(), 1u);
}

}  // namespace
}  // namespace korvane
