// Tests of extension manifest reading: defaults, every field, accepted and refused shapes.
#include "extension/manifest.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using extension::manifest::read_manifest;
using nlohmann::json;

// Holds just the keys a manifest cannot do without, so a test that changes one value knows that
// any error comes from that change. Adding a key here would weaken the checks on defaults.
json minimal() {
  return {{"id", "sample"},
          {"name", "Sample"},
          {"version", "1.0.0"},
          {"description", "A sample"},
          {"binary", {{"path", "bin/sample"}}},
          {"domains", {{"subscribe", {"notes"}}}}};
}

// The minimal manifest with one value replaced (or removed, for a discarded value) at a
// path of keys.
json with(std::vector<std::string> path, json value) {
  json m = minimal();
  json* at = &m;
  // Stops one key short of the end, leaving `at` on the object that holds the last key. For
  // {"binary", "devMode"} it steps into binary once; for {"name"} the loop does not run and `at`
  // stays on the manifest. The path must have at least one key.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
  // Removal needs its own marker because null is itself a value under test: "dependencies" set to
  // null and "dependencies" left out give different results.
  if (value.is_discarded()) {
    at->erase(path.back());
  } else {
    (*at)[path.back()] = std::move(value);
  }
  return m;
}

// A discarded value never occurs inside a valid JSON document, so it cannot clash with a real test
// value.
const json kGone = json(json::value_t::discarded);

// Starts from the two keys an object-form web component requires and lays the extra keys over
// them; a key present in both takes the value from extra. The argument must be an object, as
// update() accepts nothing else.
json web_component(json extra = json::object()) {
  json wc = {{"enabled", true}, {"path", "dist/ui.js"}};
  wc.update(extra);
  return wc;
}

// Optional fields stay unset, while a missing dependency list becomes an empty one.
TEST(ExtensionManifest, MinimalManifestFillsTheDefaults) {
  auto m = read_manifest(minimal());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->id, "sample");
  EXPECT_EQ(m->name, "Sample");
  EXPECT_EQ(m->binary.path, "bin/sample");
  EXPECT_EQ(m->domains.subscribe, std::vector<std::string>{"notes"});
  // Joining the optionals with || makes the check fail if even one of them was filled.
  EXPECT_FALSE(m->author || m->license || m->homepage || m->ui || m->settings);
  EXPECT_FALSE(m->binary.dev_path || m->binary.dev_mode || m->binary.env || m->binary.args);
  EXPECT_TRUE(m->dependencies.empty());
}

// Keys in camel case such as devPath must land in fields such as dev_path. The lists mix entries
// with and without their optional keys, so that a value from one entry leaking into the next would
// show.
TEST(ExtensionManifest, EveryKeyIsReadIntoItsField) {
  json full = minimal();
  full["author"] = "Ann";
  full["license"] = "MIT";
  full["homepage"] = "https://example.invalid";
  full["binary"] = {{"path", "p"},
                    {"devPath", "dp"},
                    {"devMode", "watch"},
                    {"env", {{"A", "1"}}},
                    {"args", {"--x", "y"}}};
  // nlohmann turns a braced list into an object only when each element is a pair starting with a
  // string. The panels list holds whole objects, so it stays an array, while the pairs inside each
  // panel become its keys.
  full["ui"] = {
      {"webComponent",
       web_component({{"devPath", "dev.js"},
                      {"panels",
                       {{{"id", "p1"}, {"title", "P1"}, {"location", "left"}, {"order", -1}},
                        {{"id", "p2"}, {"title", "P2"}, {"location", "right"}, {"icon", "i"}}}},
                      {"screens",
                       {{{"id", "s1"}, {"title", "S1"}, {"menuPath", "Tools/S1"},
                         {"route", "/s1"}}}}})},
      {"settings", {{"enabled", false}, {"title", "Prefs"}, {"webComponent", "prefs-el"}}}};
  full["dependencies"] = {{{"extension", "base"}, {"version", "2"}, {"optional", true}},
                          {{"extension", "other"}, {"reason", "why"}}};
  // The top-level settings value is free-form JSON kept as given; it is separate from ui.settings,
  // which has fixed fields.
  full["settings"] = "free form";

  auto m = read_manifest(full);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->author, "Ann");
  EXPECT_EQ(m->binary.dev_mode, "watch");
  EXPECT_EQ(m->binary.env, (json{{"A", "1"}}));
  EXPECT_EQ(m->binary.args, (std::vector<std::string>{"--x", "y"}));
  ASSERT_TRUE(m->ui && m->ui->web_component && m->ui->settings);
  const auto& wc = *m->ui->web_component;
  EXPECT_EQ(wc.dev_path, "dev.js");
  ASSERT_EQ(wc.panels.size(), 2u);
  EXPECT_EQ(wc.panels[0].order, -1);
  // The second panel leaves order out, and that must stay unset instead of turning into 0.
  EXPECT_FALSE(wc.panels[1].order);
  EXPECT_EQ(wc.panels[1].icon, "i");
  ASSERT_EQ(wc.screens.size(), 1u);
  EXPECT_EQ(wc.screens[0].menu_path, "Tools/S1");
  EXPECT_EQ(m->ui->settings->web_component, "prefs-el");
  ASSERT_EQ(m->dependencies.size(), 2u);
  EXPECT_EQ(m->dependencies[0].optional, true);
  // A missing optional flag is likewise kept as unset, not as false.
  EXPECT_FALSE(m->dependencies[1].optional);
  EXPECT_EQ(m->dependencies[1].reason, "why");
  EXPECT_EQ(m->settings, json("free form"));
}

// A struct may also be given as an array of its fields in order. The positional manifest has 12
// entries, with binary eighth as an array of 5 and domains ninth as an array holding the subscribe
// list. A web component array may stop after three entries, and its panels and screens are then
// empty.
TEST(ExtensionManifest, AcceptedShapes) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"unknown keys at every level",
       [] {
         // Unknown keys are ignored at the top, in binary, in ui, in the web component and in each
         // panel and screen, so a manifest with additional keys still loads.
         json m = with({"extra"}, 1);
         m["binary"]["x"] = true;
         m["ui"] = {{"y", 2},
                    {"webComponent",
                     web_component({{"z", 3},
                                    {"panels", {{{"id", "a"}, {"title", "A"}, {"location", "l"},
                                                 {"q", 1}}}},
                                    {"screens", {{{"id", "b"}, {"title", "B"}, {"menuPath", "m"},
                                                  {"route", "r"}, {"q", 1}}}}})}};
         return m;
       }()},
      {"ui null", with({"ui"}, nullptr)},
      {"ui empty", with({"ui"}, json::object())},
      {"web component with only its required keys", with({"ui"}, {{"webComponent", web_component()}})},
      {"optional values given as null",
       [] {
         // For an optional value null means the same as leaving the key out. That does not extend
         // to the dependencies list, where null is refused.
         json m = with({"author"}, nullptr);
         m["binary"] = {{"path", "p"}, {"devMode", nullptr}, {"args", nullptr}, {"env", nullptr}};
         m["dependencies"] = {{{"extension", "e"}, {"optional", nullptr}}};
         return m;
       }()},
      {"settings of any type", with({"settings"}, 42)},
      {"panel order -1",
       with({"ui"}, {{"webComponent", web_component({{"panels", {{{"id", "a"}, {"title", "A"},
                                                                  {"location", "l"},
                                                                  {"order", -1}}}}})}})},
      {"positional manifest",
       json::array({"sample", "Sample", "1", "d", nullptr, nullptr, nullptr, json::array({"p", nullptr, nullptr, nullptr, nullptr}),
                    json::array({json::array({"notes"})}), nullptr, json::array(), nullptr})},
      {"positional web component without its trailing lists",
       with({"ui"}, {{"webComponent", json::array({true, "ui.js", nullptr})}})},
  };
  for (const auto& [name, value] : cases) {
    auto m = read_manifest(value);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(m.ok()) << name << ": " << m.error().message();
  }

  // Null leaves ui unset, but an empty object sets it with both members unset, so code reading ui
  // must test the members as well.
  auto ui_null = read_manifest(with({"ui"}, nullptr));
  auto ui_empty = read_manifest(with({"ui"}, json::object()));
  ASSERT_TRUE(ui_null.ok() && ui_empty.ok());
  EXPECT_FALSE(ui_null->ui);
  ASSERT_TRUE(ui_empty->ui);
  EXPECT_FALSE(ui_empty->ui->web_component || ui_empty->ui->settings);

  // Reads the shortened array again to prove that its values reach the right fields: the second
  // entry becomes the path, and the absent panels give an empty list.
  auto short_wc = read_manifest(with({"ui"}, {{"webComponent", json::array({true, "ui.js", nullptr})}}));
  ASSERT_TRUE(short_wc.ok());
  EXPECT_EQ(short_wc->ui->web_component->path, "ui.js");
  EXPECT_TRUE(short_wc->ui->web_component->panels.empty());
}

// Reading stops at the first problem, and the whole message is compared, so a change in wording or
// in the order of checks breaks these cases.
TEST(ExtensionManifest, RefusedShapesNameTheFirstProblem) {
  // Lacks both binary and domains, yet the expected error names binary, which fixes the order in
  // which missing fields are reported. The optional keys that are present must not affect that.
  const json full_but_binary_domains = [] {
    json m = minimal();
    m.erase("binary");
    m.erase("domains");
    m["author"] = "a";
    m["ui"] = json::object();
    return m;
  }();
  // Wrong kinds and wrong ranges are worded differently: order 2.5 is an invalid type, while
  // 3000000000 is an integer but exceeds the i32 maximum of 2147483647, so it is an invalid value.
  // An array that is too short reports its length: [true] ends before the required path and gives
  // length 1 of 5. Braces around a single value, as in {1}, make an array, so the complaint there
  // is about the element and not about args itself.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "missing field `id`"},
      {full_but_binary_domains, "missing field `binary`"},
      {with({"binary"}, kGone), "missing field `binary`"},
      {with({"domains"}, kGone), "missing field `domains`"},
      {with({"domains", "subscribe"}, kGone), "missing field `subscribe`"},
      {with({"dependencies"}, nullptr), "invalid type: null, expected a sequence"},
      {with({"dependencies"}, {{{"version", "1"}}}), "missing field `extension`"},
      {with({"dependencies"}, {{{"extension", "e"}, {"optional", "yes"}}}),
       "invalid type: string \"yes\", expected a boolean"},
      {with({"binary", "devMode"}, true), "invalid type: boolean `true`, expected a string"},
      {with({"binary", "args"}, {1}), "invalid type: integer `1`, expected a string"},
      {with({"name"}, 7), "invalid type: integer `7`, expected a string"},
      {with({"binary"}, "bin"), "invalid type: string \"bin\", expected struct BinaryConfig"},
      {with({"ui"}, {{"webComponent", {{"path", "ui.js"}}}}), "missing field `enabled`"},
      {with({"ui"}, {{"webComponent", 1}}),
       "invalid type: integer `1`, expected struct WebComponentConfig"},
      {with({"ui"}, {{"webComponent", json::array({true})}}),
       "invalid length 1, expected struct WebComponentConfig with 5 elements"},
      {with({"ui"}, {{"webComponent", web_component({{"panels", {{{"id", "a"}, {"title", "A"},
                                                                   {"location", "l"},
                                                                   {"order", 2.5}}}}})}}),
       "invalid type: floating point `2.5`, expected i32"},
      {with({"ui"}, {{"webComponent", web_component({{"panels", {{{"id", "a"}, {"title", "A"},
                                                                   {"location", "l"},
                                                                   {"order", 3000000000}}}}})}}),
       "invalid value: integer `3000000000`, expected i32"},
      {with({"ui"}, {{"webComponent",
                      web_component({{"screens", {{{"id", "s"}, {"title", "S"}, {"route", "r"}}}}})}}),
       "missing field `menuPath`"},
      {with({"ui"}, {{"webComponent", web_component({{"panels", nullptr}})}}),
       "invalid type: null, expected a sequence"},
      {with({"ui"}, {{"settings", {{"enabled", true}}}}), "missing field `title`"},
      {with({"ui"}, {{"settings", "on"}}), "invalid type: string \"on\", expected struct SettingsConfig"},
      {json("sample"), "invalid type: string \"sample\", expected struct ExtensionManifest"},
      {json(3), "invalid type: integer `3`, expected struct ExtensionManifest"},
      {json(nullptr), "invalid type: null, expected struct ExtensionManifest"},
      {json::array({"sample", "Sample"}), "invalid length 2, expected struct ExtensionManifest with 12 elements"},
  };
  for (const auto& [value, error] : cases) {
    auto m = read_manifest(value);
    // Stops the test on an accepted manifest, because the next line may read the error only from a
    // failed result.
    ASSERT_FALSE(m.ok()) << value;
    EXPECT_EQ(m.error().message(), error) << value;
  }
}

}  // namespace
