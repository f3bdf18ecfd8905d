// Transcript capture: the agent's transcript (a file of JSON lines) and the checkpoint file
// beside the capture log are both outside input. A capture must run to its end, write one
// JSON line per text block, and a second capture of the same transcript add nothing.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "quorrel/services/capture_thoughts.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace {

namespace capture = quorrel::services::capture_thoughts;

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  const std::string_view checkpoint = in.part();
  const std::string_view transcript = in.rest();

  const auto base = fuzz::scratch_dir() / "transcript";
  const auto dir = base / "active";
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  std::filesystem::create_directories(base, ec);
  const auto transcript_path = base / "session.jsonl";
  put(transcript_path, transcript);

  capture::CaptureInput input;
  input.session_id = "s-1";
  input.transcript_path = transcript_path.string();
  input.cwd = "/work/app";
  if (!checkpoint.empty()) {
    std::filesystem::create_directories(dir, ec);
    put(capture::checkpoint_path(dir, input.session_id), checkpoint);
  }

  auto first = capture::capture_at(input, dir);
  FUZZ_CHECK(first.ok() == support::utf8::is_valid(transcript));
  if (!first.ok()) return 0;
  const auto complete_lines = static_cast<std::uint64_t>(std::count(transcript.begin(), transcript.end(), '\n'));
  FUZZ_CHECK(first->checkpoint_line == complete_lines);

  std::size_t logged = 0;
  if (std::ifstream log(first->jsonl_path); log) {
    for (std::string line; std::getline(log, line); ++logged) {
      FUZZ_CHECK(nlohmann::json::accept(line));
    }
  }
  FUZZ_CHECK(logged == first->appended);

  auto second = capture::capture_at(input, dir);
  FUZZ_CHECK(second.ok());
  FUZZ_CHECK(second->appended == 0);
  FUZZ_CHECK(second->checkpoint_line == complete_lines);
  return 0;
}
