// The diff archive's reading side: the diff's lines cut into file sections, each section
// encrypted and handed to the packing whole, in batches of short ones, or in pieces as it comes.
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "quorrel/services/diff/archive_state.hpp"
#include "support/text.hpp"

namespace quorrel::services::diff {

using namespace archive_parts;
using namespace packing;
using namespace zip_format;

// Cuts the diff's lines into file sections and turns these into queue items for the writer. A new
// header ends the open section and begins the next; resolve ties a section to its record once its
// path is settled. A finished section joins a batch of short ones, goes out in sealed pieces, or
// is held until there is a key. The reading thread does the cutting and the encryption of pieces,
// while jobs pack the pieces and both encrypt and pack the batches. Items must be queued in the
// order of their sections.
void DiffArchive::State::on_line(std::string_view raw, bool ended) {
  // A carriage return before the line feed is the line break's, for matching only.
  const std::string_view line = ended && !raw.empty() && raw.back() == '\r' ? raw.substr(0, raw.size() - 1) : raw;
  if (sections::starts_with(line, "diff --git ")) {
    // The header line itself goes on below as the new section's first line. If no path can be read
    // from it, it stays an ordinary line of the open section.
    if (auto header = sections::header_path(line)) {
      end_section();
      begin_section(std::move(*header));
    }
  }
  if (!section) {
    note_preamble(raw);
    return;
  }
  OpenSection& s = *section;
  // The line feed goes before each line but the first, so the text ends without one: "ab" and "c"
  // give "ab\nc", size 4. Hash and encryption cover this text.
  if (s.has_lines) {
    s.text += '\n';
    ++s.size;
  }
  s.has_lines = true;
  s.text.append(raw);
  s.size += raw.size();
  s.blocks.line(line);
  // Until the path is settled, lines wait in head. resolve passes them all to added, this one
  // included, so it must not be passed again below.
  if (s.record == nullptr) {
    s.head.emplace_back(line);
    if (sections::starts_with(line, "@@")) resolve(s);
  } else if (s.added) {
    s.added->line(line);
  }
  if (s.size > kMaxSectionBytes) {
    fail(support::make_error("The diff of {} is too large to upload ({} bytes)",
                             s.record != nullptr ? s.record->path : s.header.path, s.size));
    return;
  }
  if (s.streaming) {
    while (s.text.size() >= kPieceBytes) seal_piece(s, false);
  } else if (s.text.size() >= kPieceBytes && s.record != nullptr && key && !s.expected) {
    // A section with an expected hash is kept whole instead, as only its full text can show it to
    // be unchanged.
    begin_stream(s);
  }
}

void DiffArchive::State::note_preamble(std::string_view raw) {
  if (!preamble_blank || !records.empty()) return;
  preamble.append(raw);
  preamble += '\n';
  if (preamble.size() > kPreambleKept) {
    preamble_blank = support::text::trim(preamble).empty();
    preamble.clear();
  }
}

void DiffArchive::State::begin_section(sections::HeaderPath header) {
  section = std::make_unique<OpenSection>();
  section->text = std::move(spare_text);
  section->text.clear();
  const bool ambiguous = header.ambiguous;
  section->header = std::move(header);
  if (!ambiguous) resolve(*section);
}

void DiffArchive::State::resolve(OpenSection& s) {
  std::string path = s.header.path;
  if (s.header.ambiguous) {
    std::vector<std::string_view> lines(s.head.begin(), s.head.end());
    if (auto better = sections::path_from_section(lines)) path = std::move(*better);
  }
  // When a path comes twice, the later section counts. The earlier record stays in the list,
  // marked, since queued items may still point to it.
  if (auto it = by_path.find(std::string_view(path)); it != by_path.end()) {
    FileRecord* earlier = *it;
    by_path.erase(it);
    drop(earlier);
  }
  FileRecord& record = records.emplace_back();
  record.path = std::move(path);
  by_path.insert(&record);
  s.record = &record;
  if (history != nullptr) {
    if (auto it = history->find(record.path); it != history->end()) s.history = &it->second;
  }
  if (s.history != nullptr) {
    s.added.emplace();
    for (const auto& line : s.head) s.added->line(line);
  } else if (accepted != nullptr && !accepted->empty()) {
    // A file with intent history is always sent; another the service already holds as it
    // is now is listed unchanged.
    if (auto it = accepted->find(record.path); it != accepted->end()) s.expected = it->second;
  }
  s.head.clear();
  s.head.shrink_to_fit();
}

void DiffArchive::State::drop(FileRecord* earlier) {
  // Its text leaves the batch too: a file turned into a symlink comes as its deletion, then its
  // creation, and the deletions alone would grow the batch past any size it is flushed at.
  if (auto it = std::find_if(batch.begin(), batch.end(), [&](const SmallSection& small) { return small.record == earlier; });
      it != batch.end()) {
    // With sections of 100, 50 and 70 bytes at 0, 100 and 150, dropping the second moves the third
    // to 100 and leaves batch_bytes at 170.
    batch_text.erase(it->at, it->size);
    for (auto later = std::next(it); later != batch.end(); ++later) later->at -= it->size;
    batch_bytes -= it->size;
    batch.erase(it);
  }
  std::erase_if(held, [&](const auto& s) { return s->record == earlier; });
  // The writer reads the flag under this mutex. A section already queued cannot be taken back,
  // only marked.
  std::lock_guard lock(mutex);
  earlier->dropped = true;
}

void DiffArchive::State::end_section() {
  if (!section) return;
  std::unique_ptr<OpenSection> s = std::move(section);
  // An ambiguous header with no "@@" line after it, as when only a file's mode changed, gets its
  // path here.
  if (s->record == nullptr) resolve(*s);
  const auto found = DiffService::block_changes_to_line_ranges(s->blocks.take());
  if (ranges.size() + found.size() > std::numeric_limits<std::uint32_t>::max()) {
    fail(Error("The diff has too many changed blocks to upload"));
    return;
  }
  // The record keeps a slice of the shared list. With 5 ranges stored and 3 found it holds 5 and
  // 3, and write_manifest reads indexes 5 to 7.
  s->record->first_range = static_cast<std::uint32_t>(ranges.size());
  s->record->range_count = static_cast<std::uint32_t>(found.size());
  ranges.insert(ranges.end(), found.begin(), found.end());
  if (s->added) s->record->intents = sections::intent_ranges(s->added->lines(), *s->history);
  s->added.reset();
  if (s->streaming) {
    seal_piece(*s, true);
    keep_spare(std::move(s->text));
  } else if (key) {
    hand_on(std::move(s));
  } else {
    held.push_back(std::move(s));
  }
}

void DiffArchive::State::hand_on(std::unique_ptr<OpenSection> s) {
  if (s->text.size() < kPieceBytes) {
    // A new batch starts in a kept string with room for the most a batch holds. An emptied
    // string still has its short-string room, so its size tells, not its capacity. Grown step by
    // step, each larger copy was memory mapped afresh and every page of it faulted in.
    if (batch_text.empty() && batch_text.capacity() < kBatchBytes + kPieceBytes) {
      batch_text = texts.take();
      batch_text.reserve(kBatchBytes + kPieceBytes);
    }
    batch.push_back(SmallSection{s->record, batch_text.size(), s->text.size(), std::move(s->expected)});
    batch_text.append(s->text);
    batch_bytes += s->text.size();
    keep_spare(std::move(s->text));
    // The batch was below kBatchBytes before this section, itself shorter than kPieceBytes, so the
    // room reserved above is enough.
    if (batch_bytes >= kBatchBytes) flush_batch(false);
    return;
  }
  if (s->expected) {
    copy_bytes(s->record->hash, support::crypto::sha256(s->text));
    s->record->hashed = true;
    if (s->record->hash_hex() == *s->expected) {
      s->record->unchanged = true;
      return;
    }
  }
  // begin_stream seals the full pieces and the last call the rest: two and a half pieces give two,
  // then a half with the tag. The rest may be empty, leaving just the tag.
  begin_stream(*s);
  seal_piece(*s, true);
  keep_spare(std::move(s->text));
}

// A string that grew large while its section was kept whole is not reused but freed with the
// section. The old text stays in the spare until begin_section clears it.
void DiffArchive::State::keep_spare(std::string&& text) {
  if (text.capacity() <= 2 * kPieceBytes) spare_text = std::move(text);
}

void DiffArchive::State::begin_stream(OpenSection& s) {
  // The batched sections came earlier in the diff, so their item must be queued first.
  flush_batch(false);
  const auto nonce = support::crypto::random_bytes(kNonceBytes);
  copy_bytes(s.record->iv, nonce);
  s.cipher = std::make_unique<support::crypto::Aes256GcmEncryptor>();
  if (auto started = s.cipher->start(*key, nonce); !started.ok()) {
    fail(started.error());
    return;
  }
  if (!s.record->hashed) s.hasher = std::make_unique<support::crypto::Sha256Stream>();
  s.streaming = true;
  s.text.reserve(kPieceBytes + kPieceBytes / 8);
  WriteItem open;
  open.kind = WriteItem::Kind::open;
  open.record = s.record;
  enqueue_ready(std::move(open));
  while (s.text.size() >= kPieceBytes) seal_piece(s, false);
}

// Encrypts on the calling thread because cipher and hasher carry their state from piece to piece;
// only the packing can run out of order. A sealed buffer must hold a full piece and the tag.
void DiffArchive::State::seal_piece(OpenSection& s, bool last) {
  if (reader_error) return;
  const std::size_t n = last ? s.text.size() : kPieceBytes;
  // Never so: every line that reaches kPieceBytes seals a piece. The buffer holds no more.
  if (n > kPieceBytes) {
    fail(support::make_error("Internal error: a piece of {} bytes", n));
    return;
  }
  const std::string_view plain(s.text.data(), n);
  if (s.hasher) s.hasher->update(plain);
  std::unique_ptr<char[]> sealed = sealed_buffers.take();
  auto* sealed_at = reinterpret_cast<std::uint8_t*>(sealed.get());
  if (auto done = s.cipher->update(plain, sealed_at); !done.ok()) {
    fail(done.error());
    return;
  }
  std::size_t sealed_bytes = n;
  if (last) {
    auto tag = s.cipher->finish();
    if (!tag.ok()) {
      fail(tag.error());
      return;
    }
    std::memcpy(sealed_at + n, tag->data(), kTagBytes);
    sealed_bytes += kTagBytes;
    copy_bytes(s.record->tag, *tag);
    if (s.hasher) {
      auto digest = support::crypto::hex_decode(s.hasher->hex_digest());
      if (digest.ok()) copy_bytes(s.record->hash, *digest);
      s.record->hashed = true;
    }
  }
  s.text.erase(0, n);
  WriteItem piece;
  piece.kind = WriteItem::Kind::piece;
  piece.record = s.record;
  // A piece of 1000 sealed bytes counts as 2000 towards the limit in wait_for_room until the
  // writer is done with it.
  piece.pending = 2 * sealed_bytes;
  WriteItem& item = enqueue(std::move(piece));
  // Shared: a job must be copyable.
  auto held_sealed = std::make_shared<std::unique_ptr<char[]>>(std::move(sealed));
  submit([this, &item, held_sealed, sealed_bytes, last] {
    try {
      item.packed = pack_digits(reinterpret_cast<const std::uint8_t*>(held_sealed->get()), sealed_bytes, last,
                                packed_buffers);
    } catch (const std::exception& e) {
      item.failure = support::make_error("Failed to pack content: {}", e.what());
    }
    sealed_buffers.give(std::move(*held_sealed));
    // Must come last, as the item may be gone when this returns. It is called after a failure too,
    // or the items behind would wait for good.
    mark_ready(item);
  });
  if (last) {
    WriteItem close;
    close.kind = WriteItem::Kind::close;
    close.record = s.record;
    enqueue_ready(std::move(close));
  }
  // Here and not only once a call's bytes are read: one call may bring the whole diff.
  wait_for_room();
}

// The job owns the list, the text and a copy of the key, so the next batch can begin while this
// one is packed. The key must be set.
void DiffArchive::State::flush_batch(bool here) {
  if (batch.empty()) return;
  WriteItem whole;
  whole.kind = WriteItem::Kind::whole;
  whole.pending = 2 * batch_bytes;
  WriteItem& item = enqueue(std::move(whole));
  auto job = [this, &item, list = std::make_shared<std::vector<SmallSection>>(std::move(batch)),
              text = std::make_shared<std::string>(std::move(batch_text)), key = *key] {
    try {
      pack_small(item, *list, *text, key);
    } catch (const std::exception& e) {
      item.failure = support::make_error("Failed to encrypt content: {}", e.what());
    }
    texts.give(std::move(*text));
    mark_ready(item);
  };
  batch.clear();
  batch_text = std::string();
  batch_bytes = 0;
  if (here) {
    job();
  } else {
    submit(std::move(job));
  }
  wait_for_room();
}

// Writes to the records without the lock: until settle returns, the reading thread changes nothing
// in them but the dropped flag.
void DiffArchive::State::pack_small(WriteItem& item, const std::vector<SmallSection>& list, std::string_view texts_of_list,
                const support::crypto::Bytes& k) {
  support::crypto::Aes256GcmEncryptor cipher;
  std::unique_ptr<char[]> pooled = sealed_buffers.take();
  std::vector<std::uint8_t> spilled;  // for a section longer than a piece, which none is
  item.bytes = entries.take();
  std::size_t most = 0;
  for (const SmallSection& small : list) most += packed_bound(small.size + kTagBytes) + kEntryHeaderRoom;
  item.bytes.reserve(most);
  for (const SmallSection& small : list) {
    FileRecord& record = *small.record;
    const std::string_view text = texts_of_list.substr(small.at, small.size);
    copy_bytes(record.hash, support::crypto::sha256(text));
    record.hashed = true;
    if (small.expected && *small.expected == record.hash_hex()) {
      record.unchanged = true;
      continue;
    }
    // All files share one key, and GCM must not be given the same nonce twice under a key, so each
    // file draws its own.
    const auto nonce = support::crypto::random_bytes(kNonceBytes);
    copy_bytes(record.iv, nonce);
    const std::size_t sealed_bytes = text.size() + kTagBytes;
    std::uint8_t* sealed = reinterpret_cast<std::uint8_t*>(pooled.get());
    if (sealed_bytes > sealed_buffers.bytes()) {
      spilled.resize(sealed_bytes);
      sealed = spilled.data();
    }
    if (auto started = cipher.start(k, nonce); !started.ok()) {
      // The writer skips an item with a failure, so the parts packed before this one are not
      // written either.
      item.failure = started.error();
      return;
    }
    if (auto done = cipher.update(text, sealed); !done.ok()) {
      item.failure = done.error();
      return;
    }
    auto tag = cipher.finish();
    if (!tag.ok()) {
      item.failure = tag.error();
      return;
    }
    std::memcpy(sealed + text.size(), tag->data(), kTagBytes);
    copy_bytes(record.tag, *tag);
    PackedDigits packed = pack_digits(sealed, sealed_bytes, true, packed_buffers);
    const EntrySizes sizes{packed.crc, packed.size, packed.digits};
    const std::size_t before = item.bytes.size();
    // The sizes are known by now, so this header is final; a streamed entry's is patched at its
    // close.
    put_local_header(item.bytes, entry_name(record.path), 0, when, sizes);
    item.bytes.append(packed.data.get(), packed.size);
    item.parts.push_back(WriteItem::Part{&record, item.bytes.size() - before, sizes});
    if (packed.pooled) packed_buffers.give(std::move(packed.data));
  }
  sealed_buffers.give(std::move(pooled));
}

// Keeps the first failure. Called from the reading thread alone, so it takes no lock; jobs report
// through their item's failure.
void DiffArchive::State::fail(Error e) {
  if (!reader_error) reader_error = std::move(e);
}

}  // namespace quorrel::services::diff
