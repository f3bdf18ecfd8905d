// Benchmarks' reading of an uploaded diff archive: every entry read back whole by libzip and
// the manifest held against the entries. An empty or unreadable archive fails the benchmark.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

struct ArchiveRead {
  std::size_t files = 0;  // the files the manifest lists, sent or unchanged
  std::string fault;      // empty when the archive read back whole
};

// Opens the archive from `source` (taken) with libzip's consistency checks on and reads every
// entry to its end, where libzip checks its CRC; the manifest must parse and every file it
// sends must be an entry, and nothing else.
inline ArchiveRead read_archive_whole(zip_source_t* source) {
  ArchiveRead out;
  zip_error_t err;
  zip_error_init(&err);
  zip_t* za = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  if (za == nullptr) {
    out.fault = std::string("libzip cannot open the archive: ") + zip_error_strerror(&err);
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&err);
    return out;
  }
  zip_error_fini(&err);
  std::map<std::string, bool> names;
  std::string manifest;
  std::vector<char> chunk(1 << 16);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0) && out.fault.empty(); ++i) {
    zip_stat_t st;
    zip_file_t* f = zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0
                        ? zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)
                        : nullptr;
    if (f == nullptr) {
      out.fault = "entry " + std::to_string(i) + " cannot be opened: " + zip_strerror(za);
      break;
    }
    const bool is_manifest = std::string_view(st.name) == "manifest.json";
    zip_uint64_t read = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(f, chunk.data(), chunk.size());
      if (n < 0) {
        out.fault = std::string(st.name) + " is unreadable: " + zip_file_strerror(f);
        break;
      }
      if (n == 0) break;
      read += static_cast<zip_uint64_t>(n);
      if (is_manifest) manifest.append(chunk.data(), static_cast<std::size_t>(n));
    }
    zip_fclose(f);
    if (out.fault.empty() && read != st.size) out.fault = std::string(st.name) + " is cut short";
    names[st.name] = false;
  }
  zip_discard(za);
  if (!out.fault.empty()) return out;
  if (names.count("manifest.json") == 0) return ArchiveRead{0, "no manifest"};
  names["manifest.json"] = true;
  const nlohmann::json m = nlohmann::json::parse(manifest, nullptr, false);
  if (!m.is_object() || !m.contains("files") || !m["files"].is_array()) return ArchiveRead{0, "the manifest does not parse"};
  for (const auto& file : m["files"]) {
    ++out.files;
    if (file.value("unchanged", false)) continue;
    const auto it = names.find(file.value("encryptedFileName", std::string()));
    if (it == names.end()) return ArchiveRead{out.files, "the manifest lists an entry the archive lacks"};
    it->second = true;
  }
  for (const auto& [name, listed] : names) {
    if (!listed) return ArchiveRead{out.files, "entry " + name + " is not in the manifest"};
  }
  return out;
}

inline ArchiveRead read_archive_bytes(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_error_fini(&err);
  return read_archive_whole(source);
}

// The part named `name` of a multipart body kept in `file`, read back as an archive.
inline ArchiveRead read_archive_part(const std::filesystem::path& file, std::string_view boundary,
                                     std::string_view name) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) ::close(fd);
    return ArchiveRead{0, "no upload body kept"};
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return ArchiveRead{0, "the upload body cannot be read"};
  const std::string_view body(static_cast<const char*>(mapped), size);
  const std::string disposition = "name=\"" + std::string(name) + "\"";
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::optional<std::pair<std::size_t, std::size_t>> part;
  const std::size_t named = body.find(disposition);
  const std::size_t begin = named == std::string_view::npos ? named : body.find("\r\n\r\n", named);
  if (begin != std::string_view::npos) {
    const std::size_t end = body.find(delimiter, begin + 4);
    if (end != std::string_view::npos) part = std::make_pair(begin + 4, end - begin - 4);
  }
  ::munmap(mapped, size);
  if (!part) return ArchiveRead{0, "the upload has no " + std::string(name) + " part"};
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* source = zip_source_file_create(file.c_str(), part->first, static_cast<zip_int64_t>(part->second), &err);
  zip_error_fini(&err);
  return read_archive_whole(source);
}

// How many archives of this run did not read back whole or lacked files.
inline int& archive_faults() {
  static int faults = 0;
  return faults;
}

// Says loudly, and counts, an archive that did not read back whole or lists fewer files than
// the `least` it must hold; the figures go on, and the run fails at its end (archives_status).
inline bool require_whole(const ArchiveRead& read, std::size_t least, const std::string& what) {
  if (read.fault.empty() && read.files >= least) return true;
  if (read.fault.empty()) {
    std::fprintf(stderr, "ARCHIVE NOT WHOLE: %s: it lists %zu files, not the %zu changed\n", what.c_str(), read.files,
                 least);
  } else {
    std::fprintf(stderr, "ARCHIVE NOT WHOLE: %s: %s\n", what.c_str(), read.fault.c_str());
  }
  ++archive_faults();
  return false;
}

// The run's exit status: 1, with a last word, when any archive was not whole.
inline int archives_status() {
  if (archive_faults() == 0) return 0;
  std::fprintf(stderr, "FAILED: %d uploaded archives did not read back whole (see ARCHIVE NOT WHOLE above)\n",
               archive_faults());
  return 1;
}

}  // namespace bench
