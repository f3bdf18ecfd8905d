// Routing server events to subscribed socket extensions by the namespace of their type.
#include "bridge/sse_route.hpp"

#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

#include "extension/router.hpp"

namespace bridge::sse_route {

namespace {

// Decodes one UTF-8 sequence at `i`; nothing for a malformed one.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  i += length;
  return cp;
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  // glibc's C.UTF-8 carries the Unicode letter and digit classes.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), utf8);
}

}  // namespace

std::optional<std::string> sse_namespace(std::string_view type) {
  const auto colon = type.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == type.size()) {
    return std::nullopt;
  }
  const std::string_view ns = type.substr(0, colon);
  for (std::size_t i = 0; i < ns.size();) {
    if (ns[i] == '-' || ns[i] == '_') {
      ++i;
      continue;
    }
    auto cp = next_code_point(ns, i);
    if (!cp || !is_alphanumeric(*cp)) return std::nullopt;
  }
  return std::string(ns);
}

std::vector<std::pair<std::string, nlohmann::json>> sse_deliveries(
    const nlohmann::json& event, const extension::router::DomainRouter* router) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  if (router == nullptr || !event.is_object()) return out;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return out;
  const auto& type_text = type->get_ref<const std::string&>();
  auto ns = sse_namespace(type_text);
  if (!ns) return out;
  const bool all = *ns == "sse";
  auto recipients = router->get_extensions_for_domain(all ? "*" : *ns);
  if (!recipients) return out;
  const std::string action = all ? type_text.substr(4) : "sse-event";
  for (const auto& id : *recipients) {
    out.emplace_back(id, nlohmann::json{{"action", action},
                                        {"data", event},
                                        {"domain", *ns},
                                        {"flow", "brdc"},
                                        {"quv", "*"}});
  }
  return out;
}

}  // namespace bridge::sse_route
