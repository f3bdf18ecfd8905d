// Tests of the front-end assets: lookup order, compressed streams, MIME types, Brotli.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/small_front_end.hpp"

namespace {

using shell::assets::serve;

// Builds the front end that the lookup tests share. add() stores a Brotli stream and keeps the
// plain text in `originals` under the same key; add_raw() stores the bytes as they are, which is
// how "/broken.js" gets a stream that cannot be decoded.
shell_test::SmallFrontEnd make_front_end() {
  shell_test::SmallFrontEnd fe;
  fe.add("/index.html", "<!DOCTYPE html><html><body><div id=\"app\"></div></body></html>")
      .add("/assets/app-AbCd1234.js", "console.log('app');")
      .add("/icons/a b.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>")
      .add("/about.html", "<html>about</html>")
      .add("/docs/index.html", "<html>docs</html>")
      .add("/a+b.txt", "plus")
      .add("/%41.txt", "a literal percent name")
      .add_raw("/broken.js", "not a brotli stream");
  return fe;
}

TEST(ShellAssets, ServesByTheLookupOrder) {
  const auto fe = make_front_end();
  struct Case {
    std::string request;
    std::string key;
    std::string mime;
  };
  // A request loses its query and its trailing slash and is percent-decoded, then tried as a file,
  // as a name with ".html" and as a folder with "/index.html"; the front page answers the rest. So
  // "/about" gives "/about.html" and "/docs" gives "/docs/index.html", while "/orchestration" gets
  // the front page. A "+" stays a plus sign and does not become a space.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/orchestration", "/index.html", "text/html"},
      {"/orchestration/", "/index.html", "text/html"},
      {"/extensions/ext-1/main", "/index.html", "text/html"},
      {"/assets/app-AbCd1234.js", "/assets/app-AbCd1234.js", "text/javascript"},
      {"/assets/app-AbCd1234.js/", "/assets/app-AbCd1234.js", "text/javascript"},
      {"/assets/app-AbCd1234.js?v=2", "/assets/app-AbCd1234.js", "text/javascript"},
      // A script that is not there is answered with the page, typed as the page.
      {"/assets/missing-XXXXXXXX.js", "/index.html", "text/html"},
      {"/icons/a%20b.svg", "/icons/a b.svg", "image/svg+xml"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/a+b.txt", "/a+b.txt", "text/plain"},
      // Decoded once: "%2541" names the file "%41", not "A".
      {"/%2541.txt", "/%41.txt", "text/plain"},
      // A stream that does not decompress is a miss at that step.
      {"/broken.js", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve(fe.table(), c.request);
    // `served` is read through below, so a failed lookup has to stop the test here.
    ASSERT_TRUE(served.ok()) << served.error().message();
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->mime, c.mime);
    // serve() hands out the decoded file, whatever form the table stores.
    EXPECT_EQ(served->body, fe.originals.at(c.key));
  }
}

TEST(ShellAssets, AnswersWithTheStoredStreamOrTheFileDecodedOnce) {
  const auto fe = make_front_end();
  // One table serves all the cases. The pointer comparisons below depend on it, as another table
  // would have its bytes elsewhere.
  const auto& table = fe.table();
  struct Case {
    std::string request;
    std::string key;
    std::string mime;
  };
  // The same lookup as serve(), whichever form the client takes.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html"},
      {"/assets/app-AbCd1234.js?v=2", "/assets/app-AbCd1234.js", "text/javascript"},
      {"/icons/a%20b.svg", "/icons/a b.svg", "image/svg+xml"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/broken.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The second argument says whether the client takes Brotli. With true the answer is the stored
    // stream, with false the decoded file.
    auto stored = table.answer(c.request, true);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->key, c.key);
    EXPECT_EQ(stored->mime, c.mime);
    EXPECT_TRUE(stored->brotli);
    // The same address, not just the same bytes: the body points into the table and nothing is
    // copied, so it is good only as long as the table lives.
    EXPECT_EQ(stored->body.data(), table.find(c.key)->data());

    auto decoded = table.answer(c.request, false);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->key, c.key);
    EXPECT_EQ(decoded->mime, c.mime);
    EXPECT_FALSE(decoded->brotli);
    EXPECT_EQ(decoded->body, fe.originals.at(c.key));
    // Kept: the second answer is the same bytes, not a new decoding.
    EXPECT_EQ(table.answer(c.request, false)->body.data(), decoded->body.data());
  }

  shell_test::SmallFrontEnd broken_page;
  broken_page.add_raw("/index.html", "not a brotli stream");
  // Even a client that would take the stream as it is gets an error, so a stream is checked before
  // it is handed out. There is no other page to fall back to here.
  EXPECT_FALSE(broken_page.table().answer("/", true).ok());
  EXPECT_FALSE(broken_page.table().answer("/", false).ok());
  shell_test::SmallFrontEnd truncated;
  // Cutting the last two bytes leaves a stream that starts well and has no end. A check of the
  // first bytes alone would let it pass, so the check has to reach the end of the stream.
  const std::string packed = shell::assets::brotli_compress(std::string(5000, 'x') + "tail");
  truncated.add_raw("/index.html", packed.substr(0, packed.size() - 2));
  EXPECT_FALSE(truncated.table().answer("/", true).ok());
}

TEST(ShellAssets, TellsBrotliClientsAndHashedNames) {
  // The coding name is matched as a whole word in any letter case, with spaces around it allowed,
  // so "brotli" does not count as "br". A weight of zero means refusal in either spelling, "0" or
  // "0.0", while 0.001 still accepts.
  const std::vector<std::pair<std::string, bool>> encodings = {
      {"gzip, deflate, br", true}, {"br", true},          {"BR", true},
      {" br ;q=1", true},          {"br;q=0.001", true},  {"gzip, br;q=0", false},
      {"br; q=0.0", false},        {"gzip, deflate", false}, {"", false},
      {"brotli", false},           {"identity", false},
  };
  for (const auto& [header, accepted] : encodings) {
    EXPECT_EQ(shell::assets::accepts_brotli(header), accepted) << header;
  }
  // A hashed name lies under /assets/ and has a dash and eight characters before its extension:
  // letters, digits, "-" or "_". In "a-b_c-d-Ab-_1234.css" the eight are "Ab-_1234", which contain
  // a dash themselves, so splitting at the last dash would go wrong. "short" has five characters,
  // and "BUABywW!" has one that is not allowed.
  const std::vector<std::pair<std::string, bool>> keys = {
      {"/assets/index-BUABywWQ.js", true},
      {"/assets/Privacy-CtRApMo_.js", true},
      {"/assets/play-400-latin-fWPpInJO.woff2", true},
      {"/assets/a-b_c-d-Ab-_1234.css", true},
      {"/assets/index.js", false},
      {"/assets/index-short.js", false},
      {"/assets/index-BUABywW!.js", false},
      {"/icons/user-solid.svg", false},
      {"/index-BUABywWQ.js", false},
      {"/index.html", false},
  };
  for (const auto& [key, hashed] : keys) {
    EXPECT_EQ(shell::assets::is_hashed_asset(key), hashed) << key;
  }
}

TEST(ShellAssets, FailsWhenNothingAnswers) {
  shell_test::SmallFrontEnd empty;
  auto served = serve(empty.table(), "/");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().message(), "Asset not found: /");

  // Without a front page, files that exist are still served, but a page route such as "/project"
  // has nothing to fall back to.
  shell_test::SmallFrontEnd no_page;
  no_page.add("/app.js", "x");
  EXPECT_TRUE(serve(no_page.table(), "/app.js").ok());
  EXPECT_FALSE(serve(no_page.table(), "/project").ok());

  shell_test::SmallFrontEnd broken_page;
  // The last step of the lookup fails here, so a page that cannot be decoded gives an error and
  // not an empty answer.
  broken_page.add_raw("/index.html", "not a brotli stream");
  EXPECT_FALSE(serve(broken_page.table(), "/").ok());
}

TEST(ShellAssets, MimeTypeFromExtensionThenContent) {
  struct Case {
    std::string key;
    std::string content;
    std::string mime;
  };
  // A known extension decides alone, in any letter case, which is why those rows have no content.
  // Without one the first bytes decide: the PNG signature, a doctype after leading spaces, or
  // "wOF2". What neither settles is application/octet-stream. The last content starts with zero
  // bytes, so its length of 8 is given; otherwise the string would be empty.
  const std::vector<Case> cases = {
      {"/assets/x.css", "", "text/css"},
      {"/assets/x.WOFF2", "", "font/woff2"},
      {"/assets/x.png", "", "image/png"},
      {"/assets/x.jpg", "", "image/jpeg"},
      {"/noext", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"/noext", "  <!doctype HTML><html>", "text/html"},
      {"/noext", "wOF2....", "font/woff2"},
      {"/.DS_Store", std::string("\0\0\0\1Bud1", 8), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(shell::assets::mime_type(c.key, c.content), c.mime);
  }
}

TEST(ShellAssets, BrotliRoundTripAndRefusal) {
  std::string big;
  // Varied digits, so the stream is more than one long repeat: the first steps append 0, 919, 838
  // and 757.
  for (int i = 0; i < 100000; ++i) big += std::to_string(i * 7919 % 1000);
  auto back = shell::assets::brotli_decompress(shell::assets::brotli_compress(big));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, big);

  auto packed = shell::assets::brotli_compress(big);
  // Half a stream must be an error, not the part that could be decoded.
  auto truncated = shell::assets::brotli_decompress(packed.substr(0, packed.size() / 2));
  EXPECT_FALSE(truncated.ok());
}


// Decoding a whole stream and sniffing its head give what the earlier decode loops gave,
// errors included.
TEST(ShellAssets, DecodesStreamsAsBefore) {
  using shell::assets::brotli_compress;
  std::string big;
  // The largest product is 199999 * 7919 = 1583792081, which still fits a 32-bit int. Many more
  // rounds would overflow.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 1000);
  const std::string packed_big = brotli_compress(big);
  std::string corrupt = packed_big;
  // XOR with a value other than zero is sure to change the byte. Which error the decoder names
  // depends on the exact compressed bytes at this place, so another text or other compression
  // settings can change the message expected below.
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x5A);
  // The doctype is in the first 15 bytes and 100000 spaces follow, so the type can be told from
  // the head of a long file.
  const std::string html = "<!DOCTYPE html>" + std::string(100000, ' ');
  struct Case {
    const char* name;
    std::string stored;
    // An empty string is a result of its own here: the stream of an empty file decodes to "",
    // while input of no bytes at all is truncated.
    std::optional<std::string> decoded;  // none: the decode fails with `error`
    std::string error;
    std::string mime;                    // the table's answer; empty when it finds nothing
  };
  // Strings with a zero byte inside are given with their length, as the constructor would
  // otherwise stop at it. In the last row decoding ends where the stream ends, and the "junk"
  // after it is ignored.
  const std::vector<Case> cases = {
      {"empty input", "", std::nullopt, "invalid Brotli stream: truncated", ""},
      {"empty file", brotli_compress(""), "", "", "application/octet-stream"},
      {"one byte", brotli_compress("a"), "a", "", "application/octet-stream"},
      {"non-ASCII", brotli_compress("h\xC3\xA9llo \xE6\x97\xA5"), "h\xC3\xA9llo \xE6\x97\xA5", "", "application/octet-stream"},
      {"invalid UTF-8", brotli_compress(std::string("\xFF\xFE\0\xC0", 4)), std::string("\xFF\xFE\0\xC0", 4), "", "application/octet-stream"},
      {"long", packed_big, big, "", "application/octet-stream"},
      {"long page", brotli_compress(html), html, "", "text/html"},
      {"truncated", packed_big.substr(0, packed_big.size() / 2), std::nullopt, "invalid Brotli stream: truncated", ""},
      {"corrupt", corrupt, std::nullopt, "invalid Brotli stream: BLOCK_LENGTH_2", ""},
      {"not a stream", "not a brotli stream", std::nullopt, "invalid Brotli stream: PADDING_2", ""},
      {"trailing bytes", brotli_compress("x") + "junk", "x", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = shell::assets::brotli_decompress(c.stored);
    // Asks whether a result is expected, not whether it is empty, so the empty file takes the
    // branch for success.
    if (c.decoded) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.decoded);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
    shell_test::SmallFrontEnd fe;
    // The key has no extension, so the type must come from the decoded content.
    fe.add_raw("/noext", c.stored);
    const auto reply = fe.table().answer("/noext", true);
    // A failed answer becomes an empty string to match the `mime` of the broken rows. They do
    // fail, since this front end holds no page to fall back to.
    EXPECT_EQ(reply.ok() ? reply->mime : std::string(), c.mime);
  }
}

}  // namespace
