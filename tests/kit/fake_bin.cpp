// Fake executables on PATH as shell scripts that record their arguments.
#include "kit/fake_bin.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fs.hpp"

namespace kit {

namespace {

// Generates shell scripts that log their own arguments before running a given body, and parses
// those logs back. add writes the script into the folder that leads PATH; add_fixed stores its
// answer in files and passes add a body that prints them; calls reads the log. The file names are
// built from the program name, so all three check it first.
std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  {
    // The block ends the stream's life before the mode is set, so the script is no longer open for
    // writing when a test runs it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  ::chmod(path.c_str(), mode);
}

void check_name(const std::string& name) {
  if (!support::fs::is_safe_name_component(name)) {
    throw std::invalid_argument("not a plain program name: " + name);
  }
}

}  // namespace

FakeBin::FakeBin() : root_("velk-bin"), bin_(root_.path() / "bin"), data_(root_.path() / "data") {
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(data_);
  const auto old_path = ScopedEnv::get("PATH");
  // With PATH unset or empty no colon is added, because an empty entry would make the shell search
  // the current folder.
  env_.set("PATH", bin_.string() + (old_path && !old_path->empty() ? ":" + *old_path : ""));
}

std::filesystem::path FakeBin::add(const std::string& name, std::string_view body) {
  check_name(name);
  const auto log = sh_quote((data_ / (name + ".calls")).string());
  const auto scratch = sh_quote((data_ / (name + ".call.")).string());
  // Each call is "<argc>\0<arg>\0..." written with a single append, so calls running at
  // the same time do not interleave. Absolute tool paths keep working with an emptied PATH.
  std::string script = "#!/bin/sh\n";
  // $$ is the process id of the script's shell, so overlapping calls fill separate scratch files.
  script += "{ printf '%d\\0' \"$#\"; for kit_arg in \"$@\"; do printf '%s\\0' \"$kit_arg\"; done; } > " +
            scratch + "$$\n";
  script += "/bin/cat " + scratch + "$$ >> " + log + "\n";
  script += "/bin/rm -f " + scratch + "$$\n";
  script += "unset kit_arg\n";
  script += body;
  if (!body.empty() && body.back() != '\n') script += "\n";
  const auto path = bin_ / name;
  write_file(path, script, 0755);
  return path;
}

std::filesystem::path FakeBin::add_fixed(const std::string& name, std::string_view out,
                                         int exit_code, std::string_view err) {
  check_name(name);
  const auto out_file = data_ / (name + ".stdout");
  const auto err_file = data_ / (name + ".stderr");
  write_file(out_file, out, 0644);
  write_file(err_file, err, 0644);
  return add(name, "/bin/cat " + sh_quote(out_file.string()) + "\n/bin/cat " +
                       sh_quote(err_file.string()) + " >&2\nexit " + std::to_string(exit_code) +
                       "\n");
}

std::vector<std::vector<std::string>> FakeBin::calls(const std::string& name) const {
  check_name(name);
  std::vector<std::vector<std::string>> result;
  std::ifstream in(data_ / (name + ".calls"), std::ios::binary);
  // The log first appears with the first call, so a fake that was never run gives an empty list.
  if (!in) return result;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();
  std::size_t pos = 0;
  auto next = [&]() -> std::string {
    const auto end = raw.find('\0', pos);
    if (end == std::string::npos) throw std::runtime_error("truncated call log of " + name);
    std::string field = raw.substr(pos, end - pos);
    pos = end + 1;
    return field;
  };
  while (pos < raw.size()) {
    // The call "gh pr list" is stored as 2, pr, list, each ended by a NUL. The count marks where
    // the next record starts, so empty arguments and newlines survive.
    const int argc = std::stoi(next());
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(next());
    result.push_back(std::move(args));
  }
  return result;
}

}  // namespace kit
