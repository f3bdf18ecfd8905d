// The page's proof that it speaks to its own core, and the core's that the page holds the launch token.
#pragma once

// A loopback port can be bound by any local user while the core is down, and a page that
// reconnects by itself would hand whatever listens there its credentials. So the page never
// sends the launch token. It asks first (POST /ipc/session/hello with a fresh nonce of its
// own); the core answers its own nonce and proof = HMAC(token, "velk-core|" host "|" page
// nonce "|" core nonce). Only when that proof checks does the page go on, presenting
// "<page nonce>.<core nonce>.<key>" as its bearer credential, where key = HMAC(token,
// "velk-page|" host "|" page nonce "|" core nonce). Both values are fresh per connection and
// known only to this run: a listener after a stop learns nothing the next run accepts. The
// host binds the proofs to this address, so a proof relayed from another port does not pass.
//
// A hello leaves nothing behind: the core's nonce carries the second it was made and a MAC of
// a secret of this run over that second, the page's nonce and the host, so the core checks it
// when the key comes without keeping a list that anyone's hellos could push the page out of.
//
// The event stream cannot carry a header in a browser: it is opened with a ticket that a
// proven page fetched just before, good once and for a few seconds.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shell::transport {

// The proofs, as both sides compute them (hexadecimal HMAC-SHA-256 keyed by the token's text).
std::string core_proof(std::string_view token, std::string_view host, std::string_view page_nonce,
                       std::string_view core_nonce);
std::string page_key(std::string_view token, std::string_view host, std::string_view page_nonce,
                     std::string_view core_nonce);

class Trust {
 public:
  explicit Trust(std::string token);

  struct Hello {
    std::string nonce;  // the core's
    std::string proof;
  };
  // The answer to a page's hello at `host`; none for a nonce that is not 32 to 128 hex digits.
  std::optional<Hello> hello(std::string_view host, std::string_view page_nonce);

  // Whether a bearer credential admits its request at `host`: the launch token itself, or the
  // credential of a page that said hello there within HELLO_LIFE (and, once admitted, later).
  bool admits(std::string_view host, std::string_view presented);

  // A ticket for one event stream, good once within TICKET_LIFE.
  std::string stream_ticket();
  bool take_stream_ticket(std::string_view ticket);

  // Pages admitted and stream tickets: each bounded, the oldest giving way. Only a holder of the
  // token can add to either.
  static constexpr std::size_t MAX_PAGES = 64;
  static constexpr std::size_t MAX_TICKETS = 16;
  static constexpr auto HELLO_LIFE = std::chrono::seconds(60);
  static constexpr auto TICKET_LIFE = std::chrono::seconds(30);

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::string value;
    Clock::time_point made;
  };

  // The core nonce of a hello made `second` seconds into the run.
  std::string core_nonce(std::string_view host, std::string_view page_nonce, std::uint32_t second,
                         std::string_view random) const;
  std::uint32_t second_now() const;

  const std::string token_;
  const std::string secret_;  // this run's, for the core nonces
  const Clock::time_point born_ = Clock::now();
  std::mutex mutex_;
  std::deque<std::string> pages_;  // credentials in use, least recently used first
  std::deque<Kept> tickets_;
};

}  // namespace shell::transport
