// The hello between page and core: the core's proof, the page keys it admits, the event stream's tickets.
#include "shell/transport/trust.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "shell/transport.hpp"
#include "support/crypto.hpp"
#include "support/ids.hpp"

namespace shell::transport {

namespace {

bool plain_nonce(std::string_view nonce) {
  return nonce.size() >= 32 && nonce.size() <= 128 &&
         std::all_of(nonce.begin(), nonce.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string proof_of(std::string_view role, std::string_view token, std::string_view host,
                     std::string_view page_nonce, std::string_view core_nonce) {
  return support::crypto::hmac_sha256_hex(token, fmt::format("{}|{}|{}|{}", role, host, page_nonce, core_nonce));
}

// Finds `presented` among `values` without an early exit on the first differing byte.
template <typename Range, typename Get>
auto find_equal(Range& values, std::string_view presented, Get get) {
  auto found = values.end();
  for (auto it = values.begin(); it != values.end(); ++it) {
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

std::optional<Trust::Hello> Trust::hello(std::string_view host, std::string_view page_nonce) {
  if (!plain_nonce(page_nonce)) return std::nullopt;
  Hello answer;
  answer.nonce = support::ids::random_hex(32);
  answer.proof = core_proof(token_, host, page_nonce, answer.nonce);
  std::string key = page_key(token_, host, page_nonce, answer.nonce);
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  while (!hellos_.empty() && (hellos_.size() >= MAX_HELLOS || now - hellos_.front().made > HELLO_LIFE))
    hellos_.pop_front();
  hellos_.push_back({std::move(key), now});
  return answer;
}

bool Trust::admits(std::string_view presented) {
  if (presented.empty()) return false;
  if (constant_time_equal(presented, token_)) return true;
  std::lock_guard lock(mutex_);
  if (auto it = find_equal(pages_, presented, [](const std::string& v) -> std::string_view { return v; });
      it != pages_.end()) {
    std::string key = std::move(*it);
    pages_.erase(it);
    pages_.push_back(std::move(key));
    return true;
  }
  const auto now = Clock::now();
  auto it = find_equal(hellos_, presented, [](const Kept& k) -> std::string_view { return k.value; });
  if (it == hellos_.end() || now - it->made > HELLO_LIFE) return false;
  std::string key = std::move(it->value);
  hellos_.erase(it);
  if (pages_.size() >= MAX_PAGES) pages_.pop_front();
  pages_.push_back(std::move(key));
  return true;
}

std::string Trust::stream_ticket() {
  std::string ticket = support::ids::random_hex(32);
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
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
  tickets_.erase(it);
  return fresh;
}

}  // namespace shell::transport
