// Tests of the extension domain router: order, re-registration, removal, duplicates.
#include "extension/router.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using extension::router::DomainRouter;
using extension::router::Registration;
using Ids = std::vector<std::string>;

// Returns a filled optional, because the router tells a known domain with a list, even an empty
// one, from an unknown domain, which gives nullopt.
std::optional<Ids> ids(std::initializer_list<const char*> list) {
  Ids out;
  for (const char* s : list) out.emplace_back(s);
  return out;
}

// Both extensions name "y", so it lists A before B. "*" was declared by neither and stands for
// every extension, while "Y" finds nothing because domains are case-sensitive.
TEST(DomainRouter, AnswersByDomainInRegistrationOrder) {
  DomainRouter router({Registration{"A", {"x", "y"}, nullptr}, Registration{"B", {"y"}, nullptr}});
  struct Case {
    std::string domain;
    std::optional<Ids> expected;
  };
  const std::vector<Case> cases = {
      {"y", ids({"A", "B"})}, {"x", ids({"A"})}, {"*", ids({"A", "B"})}, {"z", std::nullopt},
      {"Y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(router.get_extensions_for_domain(c.domain), c.expected) << c.domain;
}

TEST(DomainRouter, ReRegistrationMovesTheIdAndRemovalPrunesEmptyDomains) {
  DomainRouter router;
  router.register_extension({"A", {"x", "y"}, nullptr});
  router.register_extension({"B", {"y"}, nullptr});

  // Registering A again replaces its domains and moves it to the back, so "y" changes from A, B to
  // B, A. "x" loses its only id but stays known with an empty list.
  router.register_extension({"A", {"y"}, nullptr});
  EXPECT_EQ(router.get_extensions_for_domain("x"), std::optional<Ids>(Ids{}));  // present, empty
  EXPECT_EQ(router.get_extensions_for_domain("y"), ids({"B", "A"}));
  EXPECT_EQ(router.get_extensions_for_domain("*"), ids({"B", "A"}));

  // "x" becomes unknown here although A's latest registration named only "y", so removal prunes
  // emptied domains beyond those the extension currently lists.
  router.remove_extension("A");
  EXPECT_EQ(router.get_extensions_for_domain("x"), std::nullopt);
  EXPECT_EQ(router.get_extensions_for_domain("y"), ids({"B"}));
  EXPECT_EQ(router.get_extensions_for_domain("*"), ids({"B"}));
  EXPECT_EQ(router.extensions().count("A"), 0u);
  EXPECT_EQ(router.extensions().count("B"), 1u);

  // Removing an unknown id changes nothing.
  router.remove_extension("never-registered");
  EXPECT_EQ(router.extension_ids(), Ids{"B"});
}

// "*" is answered even with nothing registered, whereas an ordinary domain is then unknown.
TEST(DomainRouter, EmptyRouterGivesAnEmptyListForEveryExtension) {
  DomainRouter router;
  EXPECT_EQ(router.get_extensions_for_domain("*"), std::optional<Ids>(Ids{}));
  EXPECT_EQ(router.get_extensions_for_domain("x"), std::nullopt);
}

// Repeated domains are not merged, so a caller walking this list meets A twice.
TEST(DomainRouter, ADomainNamedTwiceListsTheIdTwice) {
  DomainRouter router;
  router.register_extension({"A", {"x", "x"}, nullptr});
  EXPECT_EQ(router.get_extensions_for_domain("x"), ids({"A", "A"}));
}

}  // namespace
