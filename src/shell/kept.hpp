// What the page keeps for the user between runs, kept by the core: language, theme, views, the welcome guide's step.
#pragma once

// Each run's page lives at an address of its own, and a browser keeps a page's storage per
// address (the window keeps none at all): what the page would keep in its local storage lives
// here instead. Only the page's own few keys are kept, each a short line of text, in a private
// file of the data folder.
//
//   page_kept_get {}                         -> {"<key>": "<value>", ...}
//   page_kept_set {"key": k, "value": v|null} -> null (null removes the key)

#include <string>

namespace shell {

class CommandRegistry;

namespace kept {

// The keys the page may keep, and how long a value may be.
inline constexpr const char* KEYS[] = {"velk-preferred-language", "velk-theme", "welcomeCompleted", "welcomeStep",
                                       "velk.features.view"};
inline constexpr std::size_t MAX_VALUE_BYTES = 64;

// Adds the two commands; `file` keeps the values (mode 0600), empty keeps them for this run.
void install(CommandRegistry& commands, std::string file);

}  // namespace kept
}  // namespace shell
