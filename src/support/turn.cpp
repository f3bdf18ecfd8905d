// The calling thread's hold on the engine's turn.
#include "support/turn.hpp"

namespace support::turn {

namespace {

struct ThreadTurn {
  Holder* holder = nullptr;
  int keep = 0;       // Keep scopes open
  bool away = false;  // given up by an Away scope
};

thread_local ThreadTurn self;

}  // namespace

Held::Held(Holder& holder) : previous_(self.holder), previous_keep_(self.keep) {
  self.holder = &holder;
  self.keep = 0;
}

Held::~Held() {
  self.holder = previous_;
  self.keep = previous_keep_;
}

Away::Away() {
  if (self.holder == nullptr || self.away || self.keep > 0) return;
  self.holder->release();
  self.away = true;
  released_ = self.holder;
}

Away::~Away() {
  if (released_ == nullptr) return;
  released_->retake();
  self.away = false;
}

Keep::Keep() { ++self.keep; }
Keep::~Keep() { --self.keep; }

bool kept() { return self.holder != nullptr && !self.away && self.keep > 0; }

Share share() { return self.away ? Share{} : Share{self.holder, self.keep}; }

Carry::Carry(const Share& share) : previous_{self.holder, self.keep} {
  self.holder = share.holder;
  self.keep = share.keep;
}

Carry::~Carry() {
  self.holder = previous_.holder;
  self.keep = previous_.keep;
}

}  // namespace support::turn
