// The "ast" domain as editors reach it: over the real socket, through the router callback,
// against files in a folder of the test.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/gate.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/ast.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/ast/fixtures.hpp"
#include "quorrel/state.hpp"

namespace {

using nlohmann::json;

// Gives each test a running engine and a temporary folder filled with the shared sample sources.
// Tests name those samples directly, such as "wrapper.rs", and rely on their exact line numbers,
// so editing a sample can break the expected ranges below.
class AstOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = quorrel::state::QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    bridge.start(std::move(created).value());
    for (const auto& f : ast_fixtures::fixtures()) write(f.file_name, f.source);
  }
  void TearDown() override { bridge.stop(); }

  // Binary mode keeps the bytes as given, so line ends and invalid text reach the engine
  // unchanged. The temporary stream closes the file before write() returns.
  void write(const std::string& name, const std::string& content) {
    std::ofstream(repo.path() / name, std::ios::binary) << content;
  }

  // Asks about a file relative to the test's folder and returns the reply's data. Problems with a
  // file are reported inside the data, so an "err" here fails the test. The line numbers are
  // unsigned; requests with negative ones have to be built by hand.
  json enclosing(const std::string& file, std::uint32_t start, std::uint32_t end) {
    const json reply = bridge.request(
        "ast", "get-enclosing-symbol",
        {{"repoPath", repo.path().string()}, {"filePath", file}, {"startLine", start}, {"endLine", end}});
    EXPECT_FALSE(reply.contains("err")) << reply.dump();
    return reply["data"];
  }

  kit::TempHome home;
  kit::TempDir repo;
  engine_socket::Bridge bridge;
};

// Builds the expected symbol. Both lines are inclusive and counted from 1, and the signature is
// the declaration's opening line without its indentation.
json symbol(const char* name, const char* fqn, const char* kind, int start, int end, const char* sig) {
  return {{"name", name}, {"fullyQualifiedName", fqn}, {"kind", kind},
          {"startLine", start}, {"endLine", end}, {"signature", sig}};
}

TEST_F(AstOverSocket, AnswersTheEnclosingSymbolInEachLanguage) {
  const struct {
    const char* file;
    std::uint32_t start;
    std::uint32_t end;
    json want;
  } cases[] = {
      {"wrapper.rs", 7, 7,
       {{"language", "Rust"},
        {"symbol", symbol("fmt", "Wrapper<T>::fmt", "method", 6, 8,
                          "fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {")}}},
      {"shapes.ts", 13, 13,
       {{"language", "TypeScript"},
        {"symbol", symbol("load", "load", "function", 12, 14, "const load = async (url: string) => {")}}},
      {"widget.js", 7, 7,
       {{"language", "JavaScript"},
        {"symbol", symbol("constructor", "Widget::constructor", "method", 6, 8, "constructor(el) {")}}},
      {"classes.py", 24, 24,
       {{"language", "Python"}, {"symbol", symbol("m", "Inner::m", "method", 23, 24, "def m(self):")}}},
      {"Shop.cs", 5, 5,
       {{"language", "C#"},
        {"symbol", symbol("P", "C::P", "property", 5, 5, "public int P { get; set; }")}}},
      {"player.gd", 12, 12,
       {{"language", "GDScript"},
        {"symbol", symbol("set_health", "set_health", "function", 11, 12, "func set_health(value):")}}},
      // A class line outside any method: no symbol, no error.
      {"classes.py", 4, 4, {{"language", "Python"}, {"symbol", nullptr}}},
      // Inverted or out-of-file ranges are looked up like any other.
      {"wrapper.rs", 900, 901, {{"language", "Rust"}, {"symbol", nullptr}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enclosing(c.file, c.start, c.end), c.want) << c.file << ":" << c.start;
  }
  // An absolute file path stands for itself, whatever the repository folder says.
  const json reply = bridge.request("ast", "get-enclosing-symbol",
                                    {{"repoPath", "/nonexistent"},
                                     {"filePath", (repo.path() / "wrapper.rs").string()},
                                     {"startLine", 24},
                                     {"endLine", 24}});
  EXPECT_EQ(reply["data"]["symbol"]["fullyQualifiedName"], "nested");
}

TEST_F(AstOverSocket, OddFilesAnswerWithoutASymbol) {
  // Both files hold valid Rust, yet the answer is "Unknown": the language comes from the file name
  // and not from the content.
  write("notes.md", "fn main() {}\n");
  write("Makefile", "fn main() {}\n");
  write("empty.py", "");
  write("broken.rs", "fn good() {\n    let x = ;\n}\nimpl {{{\nfn after() -> u8 { 1 }\n");
  // The lone byte 0xE9 is not valid UTF-8: it opens a three-byte sequence, but a quote follows it.
  write("latin1.py", "def f():\n    return '\xe9'\n");
  // A folder with a source extension, so that the name alone looks readable.
  std::filesystem::create_directory(repo.path() / "folder.rs");
  // Nothing ever writes to it: reading it must not wait, holding the engine, for a writer.
  ASSERT_EQ(::mkfifo((repo.path() / "pipe.rs").c_str(), 0600), 0);

  EXPECT_EQ(enclosing("notes.md", 1, 1), (json{{"language", "Unknown"}, {"symbol", nullptr}}));
  EXPECT_EQ(enclosing("Makefile", 1, 1), (json{{"language", "Unknown"}, {"symbol", nullptr}}));
  // An empty file is readable, so it still has a language and gives no error.
  EXPECT_EQ(enclosing("empty.py", 1, 1), (json{{"language", "Python"}, {"symbol", nullptr}}));

  // Syntax errors are no failure: the function around the broken line is still found.
  const json broken = enclosing("broken.rs", 2, 2);
  EXPECT_EQ(broken["language"], "Rust");
  EXPECT_FALSE(broken.contains("error"));
  // Stops here if there is no symbol, since the next line looks inside it.
  ASSERT_TRUE(broken["symbol"].is_object()) << broken.dump();
  EXPECT_EQ(broken["symbol"]["name"], "good");

  // Unreadable files: an error and no language, whatever the extension.
  for (const char* file : {"missing.rs", "folder.rs", "latin1.py", "pipe.rs", "/dev/zero"}) {
    const json data = enclosing(file, 1, 1);
    EXPECT_EQ(data["symbol"], nullptr) << file;
    // This sets the case apart from an unsupported file, which is read and does answer with the
    // language "Unknown".
    EXPECT_FALSE(data.contains("language")) << file;
    ASSERT_TRUE(data["error"].is_string()) << file;
    EXPECT_TRUE(data["error"].get<std::string>().starts_with("could not read file: ")) << data;
  }
}

// Reading and parsing the file, which grows with its length, runs without the engine's turn.
TEST_F(AstOverSocket, AnotherEditorIsAnsweredWhileAFileIsParsed) {
  kit::Gate parsing;
  kit::LogCapture logs;
  // Holds the parse at the point where it logs this text, so the test depends on that wording
  // staying in the engine.
  logs.hold_at("AST: parsed", parsing);
  // Opens the gate when the test leaves, even through the failed ASSERT below. Without it the
  // parse could stay held while TearDown stops the bridge.
  const kit::OpenAtEnd opens(parsing);
  const auto& rust = ast_fixtures::fixtures().front();
  // Sent by hand because bridge.request waits for the reply, and none can come until the gate
  // opens.
  bridge.a->send_json({{"domain", "ast"}, {"action", "get-enclosing-symbol"}, {"quv", bridge.qa}, {"_msgId", "parse"},
                       {"data", {{"repoPath", repo.path().string()}, {"filePath", rust.file_name}, {"startLine", 1},
                                 {"endLine", 1}}}});
  // Makes sure the parse is really under way before the second editor asks; otherwise its request
  // might simply be served first.
  ASSERT_TRUE(parsing.await_reached());
  // Must return while the gate is still shut. If parsing kept the engine's turn, this reply would
  // not arrive.
  bridge.request_b("project-group", "list");
  parsing.open();
  const json parsed = bridge.a->read_json();
  // The first editor's reply was only delayed, not lost, and still carries its own message id.
  EXPECT_EQ(parsed["_msgId"], "parse");
  EXPECT_TRUE(parsed["data"].contains("language")) << parsed.dump();
}

TEST_F(AstOverSocket, BadRequestsAreErrors) {
  const struct {
    const char* action;
    json data;
    // A null here means that some error text is required but its wording is left open.
    const char* err;
  } cases[] = {
      {"get-enclosing-symbol", {{"repoPath", "/r"}, {"filePath", "a.rs"}, {"startLine", 1}},
       "missing field `endLine`"},
      {"get-enclosing-symbol",
       {{"repoPath", "/r"}, {"filePath", "a.rs"}, {"startLine", -1}, {"endLine", 1}}, nullptr},
      {"get-enclosing-symbol",
       {{"repoPath", "/r"}, {"filePath", "a.rs"}, {"startLine", 1}, {"endLine", 4294967296}}, nullptr},
      {"get-enclosing-symbol", json::array({"/r", "a.rs", 1}), "invalid length 3"},
      {"get-enclosing-symbol", "text", nullptr},
      {"get-symbols", json::object(), "Unknown ast action: get-symbols"},
  };
  for (const auto& c : cases) {
    const json reply = bridge.request("ast", c.action, c.data);
    // A malformed request is answered with "err" and no data, unlike an unreadable file, whose
    // error is part of the data.
    EXPECT_FALSE(reply.contains("data")) << c.data;
    ASSERT_TRUE(reply["err"].is_string()) << reply;
    if (c.err != nullptr) {
      // Looks for the text anywhere in the message, so added detail around it does not break the
      // test.
      EXPECT_NE(reply["err"].get<std::string>().find(c.err), std::string::npos) << reply["err"];
    }
  }
  // The array form of a request is accepted.
  const json reply = bridge.request(
      "ast", "get-enclosing-symbol", json::array({repo.path().string(), "Shop.cs", 12, 12}));
  EXPECT_EQ(reply["data"]["symbol"]["fullyQualifiedName"], "C::M");
}

}  // namespace
