// The engine's turn as the thread that runs a request sees it: given up while the thread
// waits on the network or on another request, taken back before it goes on.
#pragma once

#include <mutex>

// Engine requests change state one at a time, but a request that waits on a peer does not
// need the turn while it waits. The code that runs a request installs a Holder on its thread;
// waits that may be long (a cloud reply, a lock another request holds across one) give the
// turn up through Away and take it back, in order, before the request goes on.
namespace support::turn {

class Holder {
 public:
  // Gives the turn (and whatever the holder locks with it) up; the thread may then wait.
  virtual void release() = 0;
  // Waits for the turn again; on return the thread holds it as before release().
  virtual void retake() = 0;

 protected:
  ~Holder() = default;
};

// The calling thread holds `holder`'s turn for the scope.
class Held {
 public:
  explicit Held(Holder& holder);
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Holder* previous_;
};

// A wait on something outside the engine: the turn is given up for the scope and taken back
// at its end. Does nothing on a thread that holds no turn or is already away.
class Away {
 public:
  Away();
  ~Away();
  Away(const Away&) = delete;
  Away& operator=(const Away&) = delete;

 private:
  Holder* released_ = nullptr;
};

// The calling thread's turn as a thread that works for it, while it waits, takes it over.
struct Share {
  Holder* holder = nullptr;
};
Share share();

// Runs on a thread that works for a waiting one: that thread's turn is this one's.
class Carry {
 public:
  explicit Carry(const Share& share);
  ~Carry();
  Carry(const Carry&) = delete;
  Carry& operator=(const Carry&) = delete;

 private:
  Share previous_;
};

// Takes a mutex that its holder may keep across a network wait: a wait for it gives the turn
// up. Every taker of such a mutex must take it this way, since the turn is taken back with
// the mutex held.
template <typename Mutex>
std::unique_lock<Mutex> lock_away(Mutex& mutex) {
  std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  Away away;
  lock.lock();
  return lock;
}

}  // namespace support::turn
