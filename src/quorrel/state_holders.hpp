// The one list of what the engine and the bridge hold for the signed-in user.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorrel::state {

// Everything kept in memory for the signed-in user, each under a name, so that a sign-out or
// a change of user empties all of it in one walk. A cache of the user's data that is not in
// this list survives into the next user's session.
class UserHolders {
 public:
  // `clear` empties the holder; `size` tells how much it holds (none: it cannot tell). Adding
  // a name again replaces the earlier entry.
  void add(std::string name, std::function<void()> clear, std::function<std::size_t()> size = {});
  // Empties every holder, in the order they were added; a holder that throws does not stop
  // the others.
  void clear_all() const;
  std::vector<std::string> names() const;
  // What each holder that can tell holds now.
  std::map<std::string, std::size_t> sizes() const;

 private:
  struct Holder {
    std::string name;
    std::function<void()> clear;
    std::function<std::size_t()> size;
  };
  mutable std::mutex mu_;
  std::vector<Holder> holders_;
};

}  // namespace quorrel::state
