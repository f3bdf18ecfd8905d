// The calling thread's hold on the engine's turn.
#include "support/turn.hpp"

namespace support::turn {

namespace {

struct ThreadTurn {
  Holder* holder = nullptr;
  bool away = false;  // given up by an Away scope
};

thread_local ThreadTurn self;

}  // namespace

Held::Held(Holder& holder) : previous_(self.holder) { self.holder = &holder; }

Held::~Held() { self.holder = previous_; }

Away::Away() {
  if (self.holder == nullptr || self.away) return;
  self.holder->release();
  self.away = true;
  released_ = self.holder;
}

Away::~Away() {
  if (released_ == nullptr) return;
  released_->retake();
  self.away = false;
}

Share share() { return self.away ? Share{} : Share{self.holder}; }

Carry::Carry(const Share& share) : previous_{self.holder} { self.holder = share.holder; }

Carry::~Carry() { self.holder = previous_.holder; }

}  // namespace support::turn
