// The hello between page and core: the core's proof, the page keys it admits, the event stream's tickets.
#include "shell/transport/trust.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "shell/transport.hpp"
#include "support/crypto.hpp"
#include "support/ids.hpp"

namespace shell::transport {

namespace {

// Only lowercase hex passes, so a nonce can hold neither the "|" that joins the MAC fields nor the
// "." that splits a credential.
bool plain_nonce(std::string_view nonce) {
  return nonce.size() >= 32 && nonce.size() <= 128 &&
         std::all_of(nonce.begin(), nonce.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The role leads the MAC text, so a core's proof over the same host and nonces never equals the
// page's key.
std::string proof_of(std::string_view role, std::string_view token, std::string_view host,
                     std::string_view page_nonce, std::string_view core_nonce) {
  return support::crypto::hmac_sha256_hex(token, fmt::format("{}|{}|{}|{}", role, host, page_nonce, core_nonce));
}

// Finds `presented` among `values` without an early exit on the first differing byte.
template <typename Range, typename Get>
auto find_equal(Range& values, std::string_view presented, Get get) {
  auto found = values.end();
  for (auto it = values.begin(); it != values.end(); ++it) {
    // The comparison stands first in the condition: with the operands swapped, entries after a
    // match would be skipped and the time taken would tell where it was.
    if (constant_time_equal(get(*it), presented) && found == values.end()) found = it;
  }
  return found;
}

}  // namespace

std::string core_proof(std::string_view token, std::string_view host, std::string_view page_nonce,
                       std::string_view core_nonce) {
  return proof_of("velk-core", token, host, page_nonce, core_nonce);
}

std::string page_key(std::string_view token, std::string_view host, std::string_view page_nonce,
                     std::string_view core_nonce) {
  return proof_of("velk-page", token, host, page_nonce, core_nonce);
}

Trust::Trust(std::string token) : token_(std::move(token)), secret_(support::ids::random_hex(32)) {}

// Whole seconds since this object was made, on the steady clock, so a change of the system's time
// neither ages nor revives a hello.
std::uint32_t Trust::second_now() const {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - born_).count());
}

// 8 hex digits of the second, 24 random, 32 of the MAC over both, the page's nonce and the host.
std::string Trust::core_nonce(std::string_view host, std::string_view page_nonce, std::uint32_t second,
                              std::string_view random) const {
  // A hello at second 75 starts "0000004b"; with 24 random digits and 32 of the MAC the nonce is
  // 64 long, the length admits() asks for.
  const std::string head = fmt::format("{:08x}{}", second, random);
  const std::string mac = support::crypto::hmac_sha256_hex(secret_, fmt::format("velk-hello|{}|{}|{}", host, page_nonce, head));
  return head + mac.substr(0, 32);
}

// Takes no lock and stores nothing: it reads only members that are const.
std::optional<Trust::Hello> Trust::hello(std::string_view host, std::string_view page_nonce) {
  if (!plain_nonce(page_nonce)) return std::nullopt;
  Hello answer;
  answer.nonce = core_nonce(host, page_nonce, second_now(), support::ids::random_hex(12));
  answer.proof = core_proof(token_, host, page_nonce, answer.nonce);
  return answer;
}

// Tries the cheap matches first, the token and then the credentials already admitted; only a
// credential not kept goes through the full check of its parts.
bool Trust::admits(std::string_view host, std::string_view presented) {
  if (presented.empty()) return false;
  if (constant_time_equal(presented, token_)) return true;
  {
    std::lock_guard lock(mutex_);
    if (auto it = find_equal(pages_, presented, [](const std::string& v) -> std::string_view { return v; });
        it != pages_.end()) {
      // Moved out before the erase, which invalidates `it`, then put at the back, so that the
      // front stays the least recently used.
      std::string kept = std::move(*it);
      pages_.erase(it);
      pages_.push_back(std::move(kept));
      return true;
    }
  }
  // "<page nonce>.<core nonce>.<key>", the core nonce one this run made for this host and page
  // nonce within HELLO_LIFE.
  const auto first_dot = presented.find('.');
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : presented.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return false;
  const std::string_view page_nonce = presented.substr(0, first_dot);
  const std::string_view nonce = presented.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view key = presented.substr(second_dot + 1);
  // The length check keeps the fixed offsets below within the nonce.
  if (!plain_nonce(page_nonce) || nonce.size() != 64 || !plain_nonce(nonce)) return false;
  std::uint32_t second = 0;
  if (std::from_chars(nonce.data(), nonce.data() + 8, second, 16).ptr != nonce.data() + 8) return false;
  // The second and the random digits are taken from the nonce itself; the MAC made again over them
  // shows they are unaltered before the age is judged.
  if (!constant_time_equal(core_nonce(host, page_nonce, second, nonce.substr(8, 24)), nonce)) return false;
  const std::uint32_t now = second_now();
  // A hello of second 100 passes up to second 160 and fails at 161. The first test keeps the
  // unsigned subtraction from wrapping.
  if (second > now || std::chrono::seconds(now - second) > HELLO_LIFE) return false;
  if (!constant_time_equal(page_key(token_, host, page_nonce, nonce), key)) return false;
  std::lock_guard lock(mutex_);
  // Room is made before the append, so no more than MAX_PAGES are kept. A page pushed out can pass
  // the full check again while its hello is young enough.
  if (pages_.size() >= MAX_PAGES) pages_.pop_front();
  pages_.emplace_back(presented);
  return true;
}

std::string Trust::stream_ticket() {
  std::string ticket = support::ids::random_hex(32);
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  // The time is read under the lock, so tickets lie in the order they were made and the loop can
  // stop at the first one still fresh.
  while (!tickets_.empty() && (tickets_.size() >= MAX_TICKETS || now - tickets_.front().made > TICKET_LIFE))
    tickets_.pop_front();
  tickets_.push_back({ticket, now});
  return ticket;
}

bool Trust::take_stream_ticket(std::string_view ticket) {
  if (ticket.empty()) return false;
  std::lock_guard lock(mutex_);
  auto it = find_equal(tickets_, ticket, [](const Kept& k) -> std::string_view { return k.value; });
  if (it == tickets_.end()) return false;
  const bool fresh = Clock::now() - it->made <= TICKET_LIFE;
  // Erased whether fresh or not: a late ticket is used up too.
  tickets_.erase(it);
  return fresh;
}

}  // namespace shell::transport
