// The domain router: which registered extension serves which message domain.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace extension::loader {
struct Extension;
}

// Which registered extension serves which message domain.
namespace extension::router {

// The registered record is kept whole for the readers of `extensions`; the router itself
// only looks at the id and the manifest's subscribed domains, given beside it.
using ExtensionRecord = std::shared_ptr<const loader::Extension>;

struct Registration {
  std::string id;
  std::vector<std::string> subscribe;  // the manifest's domains.subscribe, in order
  ExtensionRecord record;
};

class DomainRouter {
 public:
  DomainRouter() = default;
  explicit DomainRouter(const std::vector<Registration>& extensions);

  // Replaces any earlier registration of the id; the id moves to the end of the order.
  void register_extension(const Registration& extension);
  // Drops the id everywhere, and every domain left without subscribers.
  void remove_extension(const std::string& id);
  // "*" gives every registered id (never nothing); another domain gives its list, or nothing
  // when nobody ever subscribed to it.
  std::optional<std::vector<std::string>> get_extensions_for_domain(const std::string& domain) const;

  const std::vector<std::string>& extension_ids() const { return extension_ids_; }
  const std::map<std::string, std::vector<std::string>>& domain_subscribers() const {
    return domain_subscribers_;
  }
  const std::map<std::string, ExtensionRecord>& extensions() const { return extensions_; }

 private:
  void remove_everywhere(const std::string& id);

  std::vector<std::string> extension_ids_;
  std::map<std::string, std::vector<std::string>> domain_subscribers_;
  std::map<std::string, ExtensionRecord> extensions_;
};

}  // namespace extension::router
