// Tests of the front end as the transport serves it: pages under the content policy, built files and their caching.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/small_front_end.hpp"
#include "shell/transport/fixture.hpp"

namespace {

using nlohmann::json;
using shell_test::ShellTransportTest;

TEST_F(ShellTransportTest, ServesTheFrontEndWithoutToken) {
  auto res = client().Get("/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<!DOCTYPE html><html></html>");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");

  res = client().Get("/assets/app.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "console.log(1)");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript");

  // Paths under /ipc are never the page.
  res = client().Get("/ipc/whatever", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  // Only at this run's own address: not for a name that was made to resolve here, not for
  // another port's page, not at a name of the loopback address's own.
  const std::string port = std::to_string(port_);
  for (const std::string& host :
       std::vector<std::string>{"localhost:" + port, "evil.example", "127.0.0.1:1", "velk-1.localhost:" + port}) {
    for (const std::string path : {"/", "/settings", "/assets/app.js", "/sw.js"}) {
      SCOPED_TRACE(host + path);
      res = client().Get(path.c_str(), {{"Host", host}, {"Service-Worker", "script"}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403);
      EXPECT_EQ(res->body.find("html"), std::string::npos);
    }
  }
}

TEST_F(ShellTransportTest, PagesCarryAPolicyWithAFreshNonce) {
  shell_test::SmallFrontEnd pages;
  pages.add("/index.html", R"(<meta property="csp-nonce" nonce="__VELK_CSP_NONCE__"><script nonce="__VELK_CSP_NONCE__"></script>)")
      .add("/assets/app.js", "x");
  shell::AppConfig config;
  config.headless = true;
  config.exit_on_signals = false;
  config.host_name = "127.0.0.1";  // what the test's client names
  config.assets = &pages.table();
  shell::App app(config);
  ASSERT_TRUE(app.start().ok());
  httplib::Client c("127.0.0.1", std::stoi(app.address().substr(app.address().rfind(':') + 1)));

  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto res = c.Get("/orchestration");
    ASSERT_TRUE(res);
    const std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self' blob: 'nonce-"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    // No worker of any kind, a service worker least: it would outlive the page.
    EXPECT_NE(policy.find("worker-src 'none';"), std::string::npos) << policy;
    // Teammates' pictures come from the sign-in services' picture hosts, over https only; no
    // other host gets a picture request that could carry what the page shows.
    EXPECT_NE(policy.find("img-src 'self' data: blob: https://avatars.githubusercontent.com "), std::string::npos) << policy;
    EXPECT_EQ(policy.find(" https:;"), std::string::npos) << policy;
    EXPECT_EQ(policy.find(" https: "), std::string::npos) << policy;
    EXPECT_EQ(res->body.find("__VELK_CSP_NONCE__"), std::string::npos);
    const auto at = policy.find("'nonce-");
    ASSERT_NE(at, std::string::npos);
    const std::string nonce = policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
    EXPECT_GE(nonce.size(), 16u);
    // Both marks in the page carry the nonce of the policy.
    EXPECT_NE(res->body.find("nonce=\"" + nonce + "\"><script nonce=\"" + nonce + "\""),
              std::string::npos) << res->body;
    nonces.push_back(nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
  auto script = c.Get("/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Security-Policy"), "");
}

// No page of ours registers a service worker: the script of one that updates here was
// registered by a program that held the port while the core was down. It is answered, at any
// address, with a worker that removes itself and reloads its pages from the network.
TEST_F(ShellTransportTest, AServiceWorkerThatUpdatesHereRemovesItself) {
  for (const char* path : {"/sw.js", "/assets/app.js", "/deep/worker.js?v=2"}) {
    SCOPED_TRACE(path);
    auto res = client().Get(path, {{"Service-Worker", "script"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript");
    EXPECT_EQ(res->get_header_value("Service-Worker-Allowed"), "/");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(res->body.find("self.registration.unregister()"), std::string::npos) << res->body;
  }
  // The same files for everything else.
  auto res = client().Get("/assets/app.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "console.log(1)");
}

// Built files go out as they are stored when the client takes Brotli, decoded otherwise, never
// compressed a second time; names that change with the content may be cached for good.
TEST_F(ShellTransportTest, AssetsGoOutAsStoredAndHashedNamesAreCachedForGood) {
  shell_test::SmallFrontEnd fe;
  std::string script;
  for (int i = 0; i < 20000; ++i) {
    script += "export const v" + std::to_string(i) + " = " + std::to_string(i * 31) + ";\n";
  }
  const std::string hashed = "/assets/index-AbC_12-z.js";
  const std::string icon = "/icons/user-solid.svg";
  fe.add("/index.html", R"(<meta property="csp-nonce" nonce="__VELK_CSP_NONCE__">)")
      .add(hashed, script)
      .add(icon, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  shell::AppConfig config;
  config.headless = true;
  config.exit_on_signals = false;
  // A name of this run's own, as the application gives itself.
  config.host_name = "velk-0123456789abcdef01234567.localhost";
  config.assets = &fe.table();
  shell::App app(config);
  ASSERT_TRUE(app.start().ok());
  const int port = std::stoi(app.address().substr(app.address().rfind(':') + 1));
  const httplib::Headers named{{"Host", config.host_name + ":" + std::to_string(port)}};
  httplib::Client c("127.0.0.1", port);
  c.set_default_headers(named);
  c.set_decompress(false);

  const std::string forever = "public, max-age=31536000, immutable";
  struct Case {
    std::string path;
    std::string accept;
    bool brotli;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {hashed, "gzip, deflate, br", true, forever},
      {hashed, "br;q=0.5", true, forever},
      {hashed, "gzip, br;q=0", false, forever},
      {hashed, "gzip, deflate", false, forever},
      {hashed, "identity", false, forever},
      // Asked twice: the decoded copy that is kept answers the same.
      {hashed, "identity", false, forever},
      {icon, "br", true, "no-cache"},
      {icon, "gzip", false, "no-cache"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " accepting " + k.accept);
    auto res = c.Get(k.path.c_str(), {{"Accept-Encoding", k.accept}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), k.brotli ? "br" : "");
    EXPECT_EQ(res->get_header_value("Cache-Control"), k.cache);
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
    if (k.brotli) {
      EXPECT_TRUE(res->body == *fe.table().find(k.path)) << "not the stored stream";
    } else {
      EXPECT_TRUE(res->body == fe.originals.at(k.path)) << "not the file";
    }
  }

  // Pages and names that fall back to the page are never cached.
  for (const std::string path : {"/", "/settings", "/assets/missing-XXXXXXXX.js"}) {
    SCOPED_TRACE(path);
    auto res = c.Get(path.c_str(), {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(res->get_header_value("Content-Security-Policy"), "");
  }
  httplib::Client plain("127.0.0.1", port);
  plain.set_default_headers(named);
  auto page = plain.Get("/", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("__VELK_CSP_NONCE__"), std::string::npos);
  EXPECT_NE(page->body.find("<meta property=\"csp-nonce\" nonce=\""), std::string::npos) << page->body;

  // At an address that is not this run's alone, a browser checks every built file again: what
  // it kept under that name may have come from another program.
  config.host_name = "127.0.0.1";
  shell::App shared(config);
  ASSERT_TRUE(shared.start().ok());
  httplib::Client again("127.0.0.1", std::stoi(shared.address().substr(shared.address().rfind(':') + 1)));
  auto built = again.Get(hashed.c_str());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->status, 200);
  EXPECT_EQ(built->get_header_value("Cache-Control"), "no-cache");
}

}  // namespace
