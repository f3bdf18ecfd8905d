// The agent's standard output: one JSON record per line, read by the session's real output
// reader, which turns the records into chunks for the front end. Lines are also read one by
// one, as the reader reads them.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "quorrel/channels.hpp"
#include "quorrel/services/claude_code/output.hpp"
#include "quorrel/services/claude_code/service.hpp"
#include "support/broadcast.hpp"

namespace {

namespace cc = quorrel::services::claude_code;

// A descriptor that reads the bytes and then ends, like the pipe of a finished process.
int descriptor_of(std::string_view bytes) {
  const int fd = ::memfd_create("agent-stdout", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  const std::string_view stream(reinterpret_cast<const char*>(data), size);

  for (std::size_t start = 0; start < stream.size();) {
    const std::size_t end = std::min(stream.find('\n', start), stream.size());
    (void)cc::parse_output_line(stream.substr(start, end - start));
    start = end + 1;
  }

  const int fd = descriptor_of(stream);
  if (fd < 0) return 0;
  support::Broadcast<quorrel::channels::ClaudeCodeChunk> sender(quorrel::channels::CLAUDE_CODE_CAPACITY);
  auto rx = sender.subscribe();
  auto slot = std::make_shared<cc::ClaudeCodeService::SessionSlot>();
  slot->session = cc::ClaudeCodeSession{.session_id = "s1", .project_root = "/nonexistent", .is_active = true};
  slot->generation = 1;
  slot->live = true;
  auto pending = std::make_shared<cc::ClaudeCodeService::PendingQuestions>();
  // Closes the descriptor.
  cc::read_stdout(fd, sender, slot, pending, 1);
  while (auto chunk = rx.try_recv()) {
    (void)chunk.value->json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  FUZZ_CHECK(!slot->session->is_active);
  return 0;
}
