// The stream buffer that extension processes share with the core through two files: the
// positions file and the data file are both written by another process. Reading must end,
// never leave the buffer's bounds, and a record written afterwards must read back intact.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/stream_buffer.hpp"
#include "fuzz_input.hpp"

namespace {

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  const std::string_view meta_text = in.part();
  const std::string_view bytes = in.rest();

  (void)bridge::stream_buffer::meta_from_text(meta_text);

  const auto path = fuzz::scratch_dir() / "stream.buf";
  const auto meta_path = std::filesystem::path(path.string() + ".meta");
  // The data file holds exactly the input, so its length is the buffer's size.
  const std::uint64_t buffer_size = bytes.empty() ? 1 : bytes.size();
  put(path, bytes.empty() ? std::string_view("\0", 1) : bytes);
  put(meta_path, meta_text);

  auto buffer = bridge::stream_buffer::CircularStreamBuffer::create(path, buffer_size, 0);
  if (!buffer.ok()) return 0;
  // A read that moves takes at least one byte, so the unread bytes run out.
  std::uint64_t reads = 0;
  for (;;) {
    const auto before = buffer->meta().read_pos;
    auto record = buffer->read();
    const auto& meta = buffer->meta();
    FUZZ_CHECK(meta.size > 0 && meta.size <= buffer_size);
    FUZZ_CHECK(meta.read_pos < meta.size && meta.write_pos < meta.size);
    if (record.ok() && !record->has_value() && meta.read_pos == before) break;
    FUZZ_CHECK(++reads <= buffer_size + 1);
  }
  // Drained: a record that fits is read back as written.
  if (buffer->meta().read_pos == buffer->meta().write_pos) {
    const nlohmann::json value = {{"kind", "probe"}, {"n", reads}};
    if (auto id = buffer->write(value); id.ok()) {
      auto back = buffer->read();
      FUZZ_CHECK(back.ok() && back->has_value());
      FUZZ_CHECK(**back == value);
    }
  }
  return 0;
}
