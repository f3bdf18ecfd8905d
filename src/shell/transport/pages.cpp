// Serving the embedded front end: each page with a nonce of its own and the policy that admits only this origin.
#include "shell/transport/pages.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <httplib.h>

#include "shell/assets.hpp"
#include "support/ids.hpp"

namespace shell::transport {

namespace {

// The front end's build marks its pages with this; each page served gets a fresh nonce in its
// place, which the policy below admits for the component kit's injected styles.
constexpr std::string_view NONCE_PLACEHOLDER = "__VELK_CSP_NONCE__";

// Extension bundles that the core hands out are evaluated from object addresses (blob:), which
// only the page's own script can make; so are the pictures a bug report attaches. Teammates'
// pictures come from the sign-in services' picture hosts; one elsewhere gives way to an icon,
// and no picture can carry what the page shows to any other host.
// The nonce admits the page's import map, which pins every built script by its hash: whoever
// holds the port after a stop cannot hand the page a script of its own. No worker of any kind:
// a service worker would outlive the page and answer for this address.
std::string page_content_policy(const std::string& nonce) {
  return "default-src 'self'; script-src 'self' blob: 'nonce-" + nonce + "'; style-src 'self' 'nonce-" +
         nonce +
         "'; img-src 'self' data: blob: https://avatars.githubusercontent.com https://*.gravatar.com "
         "https://*.googleusercontent.com; font-src 'self' data:; connect-src 'self'; worker-src 'none'; "
         "manifest-src 'none'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

// Installs at once, removes itself and loads its pages again from the network.
constexpr std::string_view WORKER_REMOVAL = R"(self.addEventListener('install', () => self.skipWaiting())
self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    await self.registration.unregister()
    for (const client of await self.clients.matchAll({ type: 'window' })) client.navigate(client.url)
  })())
})
)";

void fill_nonce_marks(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

void serve_worker_removal(httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // It may take the place of a worker registered for the whole address.
  res.set_header("Service-Worker-Allowed", "/");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(WORKER_REMOVAL), "text/javascript");
}

void serve_asset(const assets::AssetTable& table, const httplib::Request& req, httplib::Response& res,
                 bool own_address) {
  const bool brotli = assets::accepts_brotli(req.get_header_value("Accept-Encoding"));
  auto reply = table.answer(req.target, brotli);
  if (!reply.ok()) {
    res.status = 404;
    res.set_content("Not found", "text/plain");
    return;
  }
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  if (reply->key.ends_with(".html")) {
    // Every page gets a nonce of its own, so pages go out decoded and never cached.
    std::string body(reply->body);
    if (reply->brotli) {
      auto decoded = assets::brotli_decompress(reply->body);
      if (!decoded.ok()) {
        res.status = 404;
        res.set_content("Not found", "text/plain");
        return;
      }
      body = std::move(decoded).value();
    }
    const std::string nonce = support::ids::random_base64(18);
    fill_nonce_marks(body, NONCE_PLACEHOLDER, nonce);
    res.set_header("Content-Security-Policy", page_content_policy(nonce));
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(body), reply->mime);
    return;
  }
  // Built files whose names change with their content never change under their name, as long
  // as nobody else can answer for the address: another program that held it could have had a
  // browser keep its own bytes under those names.
  res.set_header("Cache-Control", own_address && assets::is_hashed_asset(reply->key)
                                      ? "public, max-age=31536000, immutable"
                                      : "no-cache");
  res.set_header("Vary", "Accept-Encoding");
  if (reply->brotli) res.set_header("Content-Encoding", "br");
  const std::string_view body = reply->body;
  if (body.empty()) {
    res.set_content(std::string(), reply->mime);
    return;
  }
  // A body of known length from a provider goes out as it is: the HTTP layer compresses only
  // bodies it holds itself, and the stored stream must not be compressed a second time.
  res.set_content_provider(
      body.size(), reply->mime,
      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= body.size()) return false;
        return sink.write(body.data() + offset, std::min(length, body.size() - offset));
      });
}

}  // namespace shell::transport
