// Tests of extension registration, manifest info, UI bundles, editors and socket extensions.
#include "commands/extension_commands.hpp"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "extension/loader.hpp"
#include "extension/manifest.hpp"
#include "kit/temp_home.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::AppHandle;
using nlohmann::json;
using bridge::process_manager::ProcessManager;

// Events may be emitted from the server's side in the socket test while the test body reads them,
// so every access to the list takes the mutex.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;

  // Returns a copy made under the lock, so callers can loop over it or index it without holding
  // the mutex. A reference into the result of a direct call lasts only for that statement, which
  // is why tests that need several events store the copy first.
  std::vector<std::pair<std::string, json>> all() {
    std::lock_guard lock(mu);
    return events;
  }
};

// A braced list of plain strings becomes a JSON array, while a list of pairs that start with a
// string becomes an object. The default {"notes"} is therefore the array ["notes"], and each pair
// below becomes a member. The binary and domains members are both required; leaving out either one
// makes registration fail.
json manifest(const std::string& id, const json& domains = {"notes"}) {
  return {{"id", id},
          {"name", "Sample " + id},
          {"version", "1.0.0"},
          {"description", "d"},
          {"binary", {{"path", "bin/" + id}}},
          {"domains", {{"subscribe", domains}}}};
}

// Without a bundle the uiBundle member is left out altogether rather than set to null. The id
// argument and the id inside the manifest are independent, which lets a test make them disagree.
json handshake(const std::string& id, json m, std::optional<std::string> bundle = std::nullopt) {
  json data = {{"extensionId", id}, {"manifest", std::move(m)}};
  if (bundle) data["uiBundle"] = *bundle;
  return data;
}

// Replaces any earlier content. The temporary stream is destroyed at the end of the statement, so
// the text is flushed and the file closed before the next line runs.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Each test gets its own manager, recorder and app handle. Handshakes go through the registration
// callback and change pm, events land in the recorder, and the tests then look at the router, the
// stored bundles and the public commands to see what was left behind.
class ExtensionHost : public kit::HomeTest {
 protected:
  // Shared ownership, because the callbacks are created from this pointer and the socket test
  // hands them on to a server.
  std::shared_ptr<ProcessManager> pm = std::make_shared<ProcessManager>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  AppHandle app;

  void SetUp() override {
    // The router starts out here with a value, since registering a manifest and the helpers below
    // need one. A test that wants the state before the router exists resets it again.
    pm->router.lock()->emplace();
    // The lambda holds its own reference to the recorder instead of capturing the fixture, so a
    // callback that runs late still writes to a live object.
    app.emit = [r = recorder](const std::string& name, const json& payload) {
      std::lock_guard lock(r->mu);
      r->events.emplace_back(name, payload);
    };
  }

  // A new callback is made for every call, so whatever carries over from one handshake to the next
  // has to be kept in pm.
  support::Status register_ext(const json& data) {
    return commands::extensions::create_registration_callback(app, pm)(data);
  }
  void unregister_ext(const std::string& id) {
    commands::extensions::create_unregistration_callback(app, pm)(id);
  }
  // A domain nobody subscribed to gives an empty list, the same as one that lost its last
  // subscriber. The router must have a value, since value() throws without one.
  std::vector<std::string> subscribers(const std::string& domain) {
    return pm->router.lock()->value().get_extensions_for_domain(domain).value_or(
        std::vector<std::string>{});
  }
  // Puts a record straight into the router, as for an extension with a folder of its own.
  void add_record(const std::string& id, const std::filesystem::path& folder, json ui) {
    json m = manifest(id);
    m["ui"] = std::move(ui);
    auto read = extension::manifest::read_manifest(m);
    // In a helper, ASSERT leaves only the helper: the test goes on without the record, and its
    // later lookups fail too.
    ASSERT_TRUE(read.ok()) << read.error().message();
    auto record = std::make_shared<extension::loader::Extension>();
    record->id = id;
    record->manifest = std::move(*read);
    // Bundle paths are resolved against this folder. A handshake gives the record a path of the
    // form /socket-extension/<id> instead, so reading a real file needs a record made here.
    record->path = folder.string();
    pm->router.lock()->value().register_extension({id, {}, record});
  }
};

// ---- Registration and unregistration --------------------------------------------------

TEST_F(ExtensionHost, RegistrationRecordsRouterEntryBundleAndEvent) {
  // The length is chosen so that the byte count in the log line, 1200, is easy to recognise.
  const std::string bundle(1200, 'b');
  // The capture wraps only the registration call, so the log lines searched for below can come
  // from nowhere else.
  testing::internal::CaptureStdout();
  auto st = register_ext(handshake("sample", manifest("sample"), bundle));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st.error().message();

  EXPECT_EQ(subscribers("notes"), std::vector<std::string>{"sample"});
  EXPECT_EQ((*pm->ui_bundles.lock())["sample"], bundle);
  ASSERT_EQ(recorder->all().size(), 1u);
  EXPECT_EQ(recorder->all()[0].first, "extension:registered");
  EXPECT_EQ(recorder->all()[0].second, (json{{"extensionId", "sample"}}));
  EXPECT_NE(out.find("Registering socket extension manifest: Sample sample (sample)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Extension sample registered in DomainRouter (1 total)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Storing UI bundle for extension sample (1200 bytes)\n"), std::string::npos) << out;

  // Fetched before the second handshake, so these checks see the record that the first one
  // created.
  const auto record = pm->router.lock()->value().extensions().at("sample");
  EXPECT_EQ(record->path, "/socket-extension/sample");
  EXPECT_FALSE(record->managed);

  // A new handshake of the same id replaces the domains and the bundle.
  ASSERT_TRUE(register_ext(handshake("sample", manifest("sample", {"todo"}), "v2")).ok());
  EXPECT_TRUE(subscribers("notes").empty());
  EXPECT_EQ(subscribers("todo"), std::vector<std::string>{"sample"});
  EXPECT_EQ((*pm->ui_bundles.lock())["sample"], "v2");
  // The repeated handshake replaced the entry instead of adding a second one under the same id.
  EXPECT_EQ(pm->router.lock()->value().extension_ids().size(), 1u);
}

TEST_F(ExtensionHost, RefusedHandshakesLeaveNothingBehind) {
  json no_binary = manifest("sample");
  no_binary.erase("binary");
  json no_domains = manifest("sample");
  no_domains.erase("domains");
  // A manifest that is present but null counts as a broken manifest. One that is absent is
  // accepted, as the next test shows.
  json null_manifest = {{"extensionId", "sample"}, {"manifest", nullptr}, {"uiBundle", "x"}};
  // The rows pair a handshake with its exact error. An extensionId of 7 is treated like a missing
  // one because it is not a string. The last row uses the same id in both places, so the mismatch
  // check cannot be what refuses it; the id's form is, since ids become part of a path.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"manifest", manifest("sample")}, {"uiBundle", "x"}}, "Missing extensionId in handshake"},
      {{{"extensionId", 7}, {"manifest", manifest("sample")}}, "Missing extensionId in handshake"},
      {json("not an object"), "Missing extensionId in handshake"},
      {null_manifest,
       "Failed to parse extension manifest: invalid type: null, expected struct ExtensionManifest"},
      {handshake("sample", no_binary, "x"), "Failed to parse extension manifest: missing field `binary`"},
      {handshake("sample", no_domains, "x"), "Failed to parse extension manifest: missing field `domains`"},
      // Another extension's id in the manifest would let this one take over its registration.
      {handshake("sample", manifest("notes-owner"), "x"),
       "Extension manifest id 'notes-owner' does not match extensionId 'sample'"},
      {handshake("../up", manifest("../up"), "x"), "Invalid extensionId in handshake: \"../up\""},
  };
  for (const auto& [data, error] : cases) {
    auto st = register_ext(data);
    ASSERT_FALSE(st.ok()) << data;
    EXPECT_EQ(st.error().message(), error) << data;
  }
  // Checked once after all the cases, as a single leak from any of them would still be here. Six
  // of the eight handshakes carry a bundle, so an empty store shows that nothing is saved before
  // the whole handshake is accepted.
  EXPECT_TRUE(pm->router.lock()->value().extension_ids().empty());
  EXPECT_TRUE(pm->router.lock()->value().extensions().empty());
  EXPECT_TRUE(pm->ui_bundles.lock()->empty());
  EXPECT_TRUE(recorder->all().empty());
}

// An extension that sends no manifest serves no domain, but its screen is kept and announced,
// and goes with its connection.
TEST_F(ExtensionHost, WithoutAManifestOnlyTheBundleIsKeptAndAnnounced) {
  ASSERT_TRUE(register_ext({{"extensionId", "plain"}, {"uiBundle", "<plain/>"}}).ok());
  EXPECT_TRUE(pm->router.lock()->value().extension_ids().empty());
  // The bundle comes from the store, so it is found although the router has no entry for this id.
  EXPECT_EQ(commands::extensions::get_extension_ui_bundle("plain", *pm).value(), "<plain/>");
  unregister_ext("plain");
  EXPECT_TRUE(pm->ui_bundles.lock()->empty());
  const auto events = recorder->all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"extension:registered", {{"extensionId", "plain"}}}));
  EXPECT_EQ(events[1], (std::pair<std::string, json>{"extension:unregistered", {{"extensionId", "plain"}}}));
}

TEST_F(ExtensionHost, UnregistrationRemovesBundleAndRouterEntry) {
  ASSERT_TRUE(register_ext(handshake("sample", manifest("sample"), "bundle")).ok());
  // This one sends no bundle, so after sample leaves, the whole bundle store must be empty. It
  // shares the notes domain with sample, which shows that removing one subscriber keeps the other.
  ASSERT_TRUE(register_ext(handshake("other", manifest("other", {"notes", "todo"}))).ok());

  testing::internal::CaptureStdout();
  unregister_ext("sample");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unregistering socket extension: sample\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Extension sample removed from DomainRouter (1 remaining)\n"), std::string::npos)
      << out;
  EXPECT_TRUE(pm->ui_bundles.lock()->empty());
  EXPECT_EQ(subscribers("notes"), std::vector<std::string>{"other"});
  EXPECT_FALSE(pm->router.lock()->value().extensions().contains("sample"));

  // An id that never registered is still announced; the router loses nothing.
  unregister_ext("ghost");
  EXPECT_EQ(pm->router.lock()->value().extension_ids(), std::vector<std::string>{"other"});
  const auto events = recorder->all();
  // Two registrations come first, so the two unregistrations are at indexes 2 and 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], (std::pair<std::string, json>{"extension:unregistered", {{"extensionId", "sample"}}}));
  EXPECT_EQ(events[3], (std::pair<std::string, json>{"extension:unregistered", {{"extensionId", "ghost"}}}));
}

TEST_F(ExtensionHost, WithoutRouterOnlyTheBundleIsKept) {
  // Registration still succeeds without a router: the bundle is stored and the event sent, but the
  // manifest is not listed anywhere.
  pm->router.lock()->reset();
  ASSERT_TRUE(register_ext(handshake("sample", manifest("sample"), "early bundle")).ok());
  EXPECT_EQ(recorder->all().size(), 1u);
  EXPECT_EQ(commands::extensions::get_extension_manifests(*pm), nlohmann::ordered_json::array());
  EXPECT_EQ(commands::extensions::get_extension_ui_bundle("sample", *pm).value(), "early bundle");
  // With no stored bundle for this id the lookup has to turn to the router, and that is where it
  // fails. The lookup of sample just above never got that far.
  auto missing = commands::extensions::get_extension_ui_bundle("other", *pm);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Router not initialized");

  // Unregistering must also cope with the absent router and still drop the bundle.
  unregister_ext("sample");
  EXPECT_TRUE(pm->ui_bundles.lock()->empty());
}

// ---- Manifest records for the front end -----------------------------------------------

TEST_F(ExtensionHost, ManifestInfoKeepsItsMemberOrderAndNulls) {
  json with_ui = manifest("rich");
  // The input uses webComponent and menuPath, the output web_component and menu_path. The path and
  // devPath members are not passed on to the front end. The panels stay in manifest order, p2
  // before p1, and are not sorted.
  with_ui["ui"] = {
      {"webComponent",
       {{"enabled", true},
        {"path", "dist/ui.js"},
        {"devPath", "dev.js"},
        {"panels",
         {{{"id", "p2"}, {"title", "Second"}, {"location", "right"}, {"icon", "star"}, {"order", 2}},
          {{"id", "p1"}, {"title", "First"}, {"location", "left"}}}},
        {"screens", {{{"id", "s"}, {"title", "S"}, {"menuPath", "Tools/S"}, {"route", "/s"}}}}}}};
  json settings_only = manifest("prefs");
  settings_only["ui"] = {{"settings", {{"enabled", true}, {"title", "Prefs"}}}};
  json web_only = manifest("web");
  web_only["ui"] = {{"webComponent", {{"enabled", false}, {"path", "x.js"}}}};

  // The expected values are whole strings because the order of members is part of what is checked:
  // id, name, version, description, ui is not alphabetical, which is how a plain nlohmann::json
  // would print it. Optional members that are absent appear as null, while missing panels and
  // screens appear as empty arrays.
  const std::vector<std::pair<json, std::string>> cases = {
      {manifest("plain"),
       R"({"id":"plain","name":"Sample plain","version":"1.0.0","description":"d","ui":null})"},
      {with_ui,
       R"({"id":"rich","name":"Sample rich","version":"1.0.0","description":"d","ui":{"web_component":)"
       R"({"enabled":true,"panels":[{"id":"p2","title":"Second","location":"right","icon":"star","order":2},)"
       R"({"id":"p1","title":"First","location":"left","icon":null,"order":null}],)"
       R"("screens":[{"id":"s","title":"S","menu_path":"Tools/S","route":"/s","icon":null}]},"settings":null}})"},
      {settings_only,
       R"({"id":"prefs","name":"Sample prefs","version":"1.0.0","description":"d","ui":{"web_component":null,)"
       R"("settings":{"enabled":true,"title":"Prefs","icon":null,"web_component":null}}})"},
      {web_only,
       R"({"id":"web","name":"Sample web","version":"1.0.0","description":"d","ui":{"web_component":)"
       R"({"enabled":false,"panels":[],"screens":[]},"settings":null}})"},
  };
  for (const auto& [m, expected] : cases) {
    auto read = extension::manifest::read_manifest(m);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(commands::extensions::to_json(commands::extensions::to_manifest_info(*read)).dump(),
              expected);
  }

  for (const auto& [m, expected] : cases)
    ASSERT_TRUE(register_ext(handshake(m["id"], m)).ok());
  // The list's order is not relied on. Four entries of the right count, with each of the four
  // distinct strings found among them, mean that the list holds exactly these.
  const auto listed = commands::extensions::get_extension_manifests(*pm);
  ASSERT_EQ(listed.size(), cases.size());
  for (const auto& [m, expected] : cases) {
    const bool found = std::any_of(listed.begin(), listed.end(),
                                   [&](const auto& info) { return info.dump() == expected; });
    EXPECT_TRUE(found) << expected;
  }
}

// ---- UI bundles ------------------------------------------------------------------------

TEST_F(ExtensionHost, StoredBundleIsServedWhateverTheManifestSays) {
  // The web component is disabled in the manifest, yet its stored bundle is served: a bundle sent
  // in the handshake is returned without looking at the manifest. The same manifest without a
  // stored bundle is refused in the next test.
  json disabled = manifest("off");
  disabled["ui"] = {{"webComponent", {{"enabled", false}, {"path", "ui.js"}}}};
  ASSERT_TRUE(register_ext(handshake("plain", manifest("plain"), "<plain/>")).ok());
  ASSERT_TRUE(register_ext(handshake("off", disabled, "<off/>")).ok());
  EXPECT_EQ(commands::extensions::get_extension_ui_bundle("plain", *pm).value(), "<plain/>");
  EXPECT_EQ(commands::extensions::get_extension_ui_bundle("off", *pm).value(), "<off/>");
  // Ids are matched exactly.
  EXPECT_FALSE(commands::extensions::get_extension_ui_bundle("Plain", *pm).ok());
}

TEST_F(ExtensionHost, BundleFileLookupFailures) {
  // The ui value replaces nothing, as the basic manifest has no ui member; that bare form is the
  // no-ui case.
  auto with_ui = [](const std::string& id, json ui) {
    json m = manifest(id);
    m["ui"] = std::move(ui);
    return m;
  };
  const std::vector<json> manifests = {
      manifest("no-ui"),
      with_ui("no-web", {{"settings", {{"enabled", true}, {"title", "T"}}}}),
      with_ui("off", {{"webComponent", {{"enabled", false}, {"path", "ui.js"}}}}),
      with_ui("relative", {{"webComponent", {{"enabled", true}, {"path", "dist/ui.js"}}}}),
      with_ui("absolute", {{"webComponent", {{"enabled", true}, {"path", "/etc/passwd"}}}}),
      with_ui("climbing", {{"webComponent", {{"enabled", true}, {"path", "../../etc/passwd"}}}}),
      with_ui("inner-climb", {{"webComponent", {{"enabled", true}, {"path", "dist/../../x"}}}}),
  };
  // No bundle goes with these handshakes, so every lookup below has to go through the manifest
  // and, if that allows it, to the file.
  for (const auto& m : manifests) ASSERT_TRUE(register_ext(handshake(m["id"], m)).ok());

  // The cases fail one step later each time: unknown id, no ui, no web component, disabled, and
  // then the path. The relative path is accepted and fails only because no such file exists. In
  // dist/../../x the first .. returns to the extension's folder and the second one leaves it, so
  // starting with a plain folder name does not help.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nobody", "Extension 'nobody' not found"},
      {"no-ui", "Extension 'no-ui' has no UI config"},
      {"no-web", "Extension 'no-web' has no web component config"},
      {"off", "Extension 'off' web component is disabled"},
      {"relative",
       "Failed to read UI bundle at \"/socket-extension/relative/dist/ui.js\": No such file or directory"},
      {"absolute",
       "Extension 'absolute' UI bundle path \"/etc/passwd\" is outside the extension's folder"},
      {"climbing",
       "Extension 'climbing' UI bundle path \"../../etc/passwd\" is outside the extension's folder"},
      {"inner-climb",
       "Extension 'inner-climb' UI bundle path \"dist/../../x\" is outside the extension's folder"},
  };
  for (const auto& [id, error] : cases) {
    auto got = commands::extensions::get_extension_ui_bundle(id, *pm);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_EQ(got.error().message(), error);
  }
}

TEST_F(ExtensionHost, BundleFileIsReadFromTheExtensionsFolder) {
  const auto folder = home.path() / "ext";
  write_file(folder / "dist" / "ui.js", "customElements.define('x-ui', class {});");
  // 0xFF and 0xFE never occur in valid UTF-8. The explicit length of 2 fixes the content to
  // exactly these bytes.
  write_file(folder / "dist" / "bad.js", std::string("\xff\xfe", 2));
  // The three records share one folder and differ only in the path, so the path alone decides the
  // outcome.
  add_record("local", folder, {{"webComponent", {{"enabled", true}, {"path", "dist/ui.js"}}}});
  add_record("broken", folder, {{"webComponent", {{"enabled", true}, {"path", "dist/bad.js"}}}});
  // The path names a directory inside the folder, so it passes the location check and fails only
  // when it is read.
  add_record("folder", folder, {{"webComponent", {{"enabled", true}, {"path", "dist"}}}});

  EXPECT_EQ(commands::extensions::get_extension_ui_bundle("local", *pm).value(),
            "customElements.define('x-ui', class {});");
  const std::string dist = (folder / "dist").string();
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"broken", "Failed to read UI bundle at \"" + dist + "/bad.js\": stream did not contain valid UTF-8"},
      {"folder", "Failed to read UI bundle at \"" + dist + "\": Is a directory"},
  };
  for (const auto& [id, error] : failures) {
    auto got = commands::extensions::get_extension_ui_bundle(id, *pm);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_EQ(got.error().message(), error);
  }
}

// ---- Connected editors and the configuration file -------------------------------------

TEST_F(ExtensionHost, ConnectedToviksListsEachClientOnce) {
  // With no clients the answer is an empty array, not null or an error.
  EXPECT_EQ(commands::extensions::get_connected_toviks(*pm), json::array());
  (*pm->connected_clients.lock())["vscode-1"] = "vscode";
  (*pm->connected_clients.lock())["cli-1"] = "cli";
  const json listed = commands::extensions::get_connected_toviks(*pm);
  ASSERT_EQ(listed.size(), 2u);
  // Looks for the entry anywhere in the printed list, so the order of the two clients does not
  // matter. Within an entry nlohmann::json prints the keys sorted, which puts clientType before
  // quvId.
  EXPECT_EQ(listed.dump().find(R"({"clientType":"vscode","quvId":"vscode-1"})") != std::string::npos, true)
      << listed;
  // The list is built from the map at the time of the call, so clients that have gone disappear
  // from the next answer.
  pm->connected_clients.lock()->clear();
  EXPECT_EQ(commands::extensions::get_connected_toviks(*pm), json::array());
}

TEST_F(ExtensionHost, ExtensionConfigFile) {
  const auto path = support::paths::velk_base_dir() / "config";
  // A missing file is no error: the result is ok and holds no text, which the caller can tell
  // apart from an empty file.
  auto none = commands::extensions::read_extension_config();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A case with text expects a successful read of exactly that text; one without text expects a
  // failure with the given error.
  struct Case {
    std::string content;
    std::optional<std::string> text;
    std::string error;
  };
  // An empty file gives an empty string. The second content is not valid JSON as a whole and still
  // comes back unchanged, since the file is read but not parsed. In the last one 0xC3 opens a
  // two-byte UTF-8 sequence that the file ends before completing.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"{\"a\": [1, 2]}\nnot parsed", "{\"a\": [1, 2]}\nnot parsed", ""},
      {std::string("ok\xc3", 3), std::nullopt,
       "Failed to read config file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto got = commands::extensions::read_extension_config();
    if (c.text) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

  // The file left by the last case has to go first, because a directory cannot be created under a
  // name that a file holds.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  auto dir = commands::extensions::read_extension_config();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "Failed to read config file: Is a directory");

  // Root can read a file whatever its mode, so the permission case would not fail there and is
  // skipped.
  if (::geteuid() != 0) {
    // The path is an empty directory at this point, which remove can delete, making room for the
    // file.
    std::filesystem::remove(path);
    write_file(path, "secret");
    ::chmod(path.c_str(), 0);
    auto unreadable = commands::extensions::read_extension_config();
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "Failed to read config file: Permission denied");
  }
}

// ---- Over the real socket --------------------------------------------------------------

TEST_F(ExtensionHost, SocketExtensionRegistersUntilItsConnectionEnds) {
  auto made = tovik::ipc_server::TovikIPCServer::create(support::paths::ostrel_socket_path());
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto server = *made;
  // Both callbacks are in place before the server starts running, so no handshake can arrive
  // without them.
  server->registration_callback = commands::extensions::create_registration_callback(app, pm);
  server->unregistration_callback = commands::extensions::create_unregistration_callback(app, pm);
  *pm->ipc_server.lock() = server;
  socket_test::run_server(server);

  json m = manifest("sample");
  m["ui"] = {{"webComponent", {{"enabled", true}, {"path", "ui.js"}}}};
  {
    // The peer lives until the end of this block. Its connection ends there, and that is what sets
    // off the unregistration awaited below.
    socket_test::Peer ext(support::paths::ostrel_socket_path());
    ext.send_json({{"action", "handshake"},
                   {"domain", "system"},
                   {"data",
                    {{"clientType", "extension"},
                     {"extensionId", "sample"},
                     {"domains", {"notes"}},
                     {"manifest", m},
                     {"uiBundle", "<sample-ui></sample-ui>"}}}});
    EXPECT_EQ(ext.read_json()["data"]["extensionId"], "sample");
    // Receiving the reply does not by itself show that the registration is complete, so the test
    // waits for the event. The checks that follow rely on the router and the bundle being in place
    // by the time it is sent.
    ASSERT_TRUE(socket_test::eventually([&] { return !recorder->all().empty(); }));
    EXPECT_EQ(subscribers("notes"), std::vector<std::string>{"sample"});
    EXPECT_EQ(commands::extensions::get_extension_ui_bundle("sample", *pm).value(),
              "<sample-ui></sample-ui>");
    EXPECT_EQ(commands::extensions::get_extension_manifests(*pm).size(), 1u);

    // A second extension that names the first in its manifest keeps its connection but
    // registers nothing.
    socket_test::Peer impostor(support::paths::ostrel_socket_path());
    // The connection calls itself impostor while its manifest claims the id sample, so the
    // registration callback refuses it for the mismatch.
    impostor.send_json({{"action", "handshake"},
                        {"domain", "system"},
                        {"data",
                         {{"clientType", "extension"},
                          {"extensionId", "impostor"},
                          {"domains", {"notes"}},
                          {"manifest", manifest("sample", {"secrets"})},
                          {"uiBundle", "<evil/>"}}}});
    // The handshake is still answered under the connection's own id; only the registration is
    // refused. A refusal emits no event, so there is none to wait for here.
    EXPECT_EQ(impostor.read_json()["data"]["extensionId"], "impostor");
    EXPECT_EQ(subscribers("notes"), std::vector<std::string>{"sample"});
    // Only the refused manifest names this domain, so a subscriber here would mean that it had
    // replaced the manifest of sample.
    EXPECT_TRUE(subscribers("secrets").empty());
    EXPECT_FALSE(pm->ui_bundles.lock()->contains("impostor"));
    EXPECT_EQ(commands::extensions::get_extension_ui_bundle("sample", *pm).value(),
              "<sample-ui></sample-ui>");
  }
  // Both connections close at the end of the block, and an id that never registered can be
  // announced as well, so the wait checks the id and not just the event's name. The payload is
  // const, so reading extensionId needs the key to exist, as it does in the registration events.
  ASSERT_TRUE(socket_test::eventually([&] {
    for (const auto& [name, payload] : recorder->all())
      if (name == "extension:unregistered" && payload["extensionId"] == "sample") return true;
    return false;
  }));
  // No further wait is needed, because the router entry and the bundle are expected to be gone by
  // the time the event is sent.
  EXPECT_TRUE(pm->router.lock()->value().extension_ids().empty());
  EXPECT_TRUE(pm->ui_bundles.lock()->empty());
  // The router itself still exists after its last extension left, and the list is simply empty.
  EXPECT_EQ(commands::extensions::get_extension_manifests(*pm), nlohmann::ordered_json::array());
}

}  // namespace
