// The cloud service's server-event stream: the input is the body of one connection, handed to
// the event buffer in chunks as the network would, each complete event's data lines parsed
// and routed as the listener does. The same body in one piece must give the same events.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/sse_listener.hpp"
#include "support/broadcast.hpp"
#include "support/utf8.hpp"

namespace {

namespace sse = quorrel::sse_listener;
using nlohmann::json;

struct Routed {
  std::vector<std::string> events;
  bool overflow = false;
};

// What the listener's chunk handler does, with the routing of every value.
Routed feed(std::string_view body, std::string_view chunk_sizes,
            const quorrel::services::repo::RepoService& repo) {
  support::Broadcast<json> sync_tx(64);
  support::Broadcast<json> extension_tx(64);
  auto sync_rx = sync_tx.subscribe();
  auto extension_rx = extension_tx.subscribe();
  const sse::UploadDiffs upload = [](const std::string&) { return support::ok_status(); };

  Routed out;
  sse::EventBuffer buffer(1u << 20);
  std::size_t turn = 0;
  while (!body.empty()) {
    std::size_t n = body.size();
    if (!chunk_sizes.empty()) {
      n = static_cast<unsigned char>(chunk_sizes[turn++ % chunk_sizes.size()]) % 16 + 1;
      n = std::min(n, body.size());
    }
    buffer.append(body.substr(0, n));
    body.remove_prefix(n);
    while (auto event = buffer.next_event()) {
      FUZZ_CHECK(support::utf8::is_valid(*event));
      out.events.push_back(*event);
      const std::string_view text = *event;
      for (std::size_t start = 0; start <= text.size();) {
        const std::size_t eol = std::min(text.find('\n', start), text.size());
        if (auto value = sse::parse_sse_data(text.substr(start, eol - start))) {
          sse::route_event(*value, repo, sync_tx, extension_tx, upload);
        }
        start = eol + 1;
      }
    }
    if (buffer.over_limit()) {
      out.overflow = true;
      break;
    }
  }
  // Whatever was routed can be written out again for the front end and the extensions.
  while (auto got = sync_rx.try_recv()) (void)got.value->dump(-1, ' ', false, json::error_handler_t::replace);
  while (auto got = extension_rx.try_recv())
    (void)got.value->dump(-1, ' ', false, json::error_handler_t::replace);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  const std::string_view chunk_sizes = in.part();
  const std::string_view body = in.rest();

  static const auto repo = [] {
    auto r = std::make_shared<quorrel::services::repo::RepoService>(
        nullptr, nullptr, nullptr, nullptr, nullptr, std::chrono::milliseconds(60000),
        std::chrono::milliseconds(30000));
    quorrel::services::repo::Project project;
    project.id = "p1";
    project.name = "app";
    project.root = "/nonexistent/app";
    project.origin = "https://github.com/acme/app.git";
    r->add_project_sync(project);
    return r;
  }();

  const Routed chunked = feed(body, chunk_sizes.empty() ? std::string_view("\x01") : chunk_sizes, *repo);
  const Routed whole = feed(body, {}, *repo);
  FUZZ_CHECK(chunked.events == whole.events);
  FUZZ_CHECK(chunked.overflow == whole.overflow);
  return 0;
}
