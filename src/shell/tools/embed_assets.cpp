// Build-time generator: turns the built front-end folder into a C++ source file holding every
// file Brotli-compressed under its URL path. A missing or empty folder gives an empty table.
//
//   embed_assets <front-end folder> <output .cpp>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& data, std::string& out) {
  out.assign(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal of the bytes: printable ASCII as is, everything else as a three-digit
// octal escape (which never swallows a following digit).
void write_literal(std::ostream& os, const std::string& bytes) {
  os << '"';
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 120) {
      os << "\"\n    \"";
      column = 0;
    }
    if (c == '"' || c == '\\' || c == '?') {
      os << '\\' << c;
      column += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      os << c;
      column += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      os << buf;
      column += 4;
    }
  }
  os << '"';
}

// The key is the URL path: "/" followed by the relative path with "/" separators. Keys are
// written into C++ source, so they are escaped like the contents.
std::string key_of(const fs::path& root, const fs::path& file) {
  return "/" + fs::relative(file, root).generic_string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <front-end folder> <output .cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) files.emplace_back(key_of(root, it->path()), it->path());
    }
    if (ec) {
      std::cerr << "embed_assets: cannot list " << root << ": " << ec.message() << "\n";
      return 1;
    }
  }
  std::sort(files.begin(), files.end());

  std::ostringstream src;
  src << "// Generated from the built front end at build time. Do not edit.\n"
      << "#include <span>\n#include <string_view>\n\n#include \"shell/assets.hpp\"\n\n"
      << "namespace shell::assets {\nnamespace {\n";
  std::size_t index = 0;
  for (const auto& [key, path] : files) {
    std::string content;
    std::string packed;
    if (!read_file(path, content)) {
      std::cerr << "embed_assets: cannot read " << path << "\n";
      return 1;
    }
    if (!compress(content, packed)) {
      std::cerr << "embed_assets: cannot compress " << path << "\n";
      return 1;
    }
    src << "const char k_key_" << index << "[] = ";
    write_literal(src, key);
    src << ";\nconst char k_data_" << index << "[] =\n    ";
    write_literal(src, packed);
    src << ";\n";
    ++index;
  }
  if (files.empty()) {
    src << "const std::span<const AssetEntry> k_entries{};\n";
  } else {
    src << "const AssetEntry k_entry_array[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      src << "    {std::string_view(k_key_" << i << ", sizeof(k_key_" << i
          << ") - 1), std::string_view(k_data_" << i << ", sizeof(k_data_" << i << ") - 1)},\n";
    }
    src << "};\nconst std::span<const AssetEntry> k_entries{k_entry_array};\n";
  }
  src << "}  // namespace\n\n"
      << "const AssetTable& embedded() {\n  static const AssetTable table(k_entries);\n"
      << "  return table;\n}\n\n}  // namespace shell::assets\n";

  // Rewritten only when it changed, so an unchanged front end does not recompile the table.
  const std::string text = src.str();
  std::string previous;
  if (fs::exists(output) && read_file(output, previous) && previous == text) return 0;
  fs::create_directories(output.parent_path(), ec);
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << "embed_assets: cannot write " << temp << "\n";
      return 1;
    }
  }
  fs::rename(temp, output, ec);
  if (ec) {
    std::cerr << "embed_assets: cannot write " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
