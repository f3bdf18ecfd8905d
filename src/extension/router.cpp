// Registration and removal of extensions and their subscribed message domains.
#include "extension/router.hpp"

#include <algorithm>

namespace extension::router {

DomainRouter::DomainRouter(const std::vector<Registration>& extensions) {
  for (const auto& ext : extensions) {
    extension_ids_.push_back(ext.id);
    extensions_[ext.id] = ext.record;
    for (const auto& domain : ext.subscribe) domain_subscribers_[domain].push_back(ext.id);
  }
}

// Takes the id out of the order and out of each domain's list but leaves its record in
// extensions_, which the callers then overwrite or erase.
void DomainRouter::remove_everywhere(const std::string& id) {
  extension_ids_.erase(std::remove(extension_ids_.begin(), extension_ids_.end(), id),
                       extension_ids_.end());
  for (auto& [domain, ids] : domain_subscribers_)
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

void DomainRouter::register_extension(const Registration& extension) {
  // Lists emptied here stay; only removal prunes them.
  remove_everywhere(extension.id);
  for (const auto& domain : extension.subscribe)
    domain_subscribers_[domain].push_back(extension.id);
  // Appending after the removal moves a known id to the end: with A, B registered, registering A
  // again gives B, A.
  extension_ids_.push_back(extension.id);
  extensions_[extension.id] = extension.record;
}

void DomainRouter::remove_extension(const std::string& id) {
  remove_everywhere(id);
  // Erasing returns the next iterator, so the map can be pruned while it is walked.
  for (auto it = domain_subscribers_.begin(); it != domain_subscribers_.end();)
    it = it->second.empty() ? domain_subscribers_.erase(it) : std::next(it);
  extensions_.erase(id);
}

std::optional<std::vector<std::string>> DomainRouter::get_extensions_for_domain(
    const std::string& domain) const {
  if (domain == "*") return extension_ids_;
  auto it = domain_subscribers_.find(domain);
  if (it == domain_subscribers_.end()) return std::nullopt;
  // The list is a copy and may be empty, when the last subscriber registered again without this
  // domain.
  return it->second;
}

}  // namespace extension::router
