// Test kit: an uploaded archive read back whole by libzip, its consistency checks on and every
// entry read to its end, where libzip checks its CRC.
#pragma once

#include <zip.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kit {

struct ZipEntry {
  std::string content;
  std::uint64_t packed = 0;
  int method = -1;
  std::uint32_t attributes = 0;
};

// Every entry by name; a fault fails the test that reads, with what libzip said.
inline std::map<std::string, ZipEntry> read_zip_whole(std::string_view bytes) {
  std::map<std::string, ZipEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  if (za == nullptr) {
    ADD_FAILURE() << "the archive does not open: " << zip_error_strerror(&err);
    if (src != nullptr) zip_source_free(src);
    zip_error_fini(&err);
    return out;
  }
  zip_error_fini(&err);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(za, index, 0, &st) != 0) {
      ADD_FAILURE() << "entry " << i << ": no stat: " << zip_strerror(za);
      continue;
    }
    ZipEntry entry;
    entry.packed = st.comp_size;
    entry.method = st.comp_method;
    zip_uint8_t opsys = 0;
    zip_file_get_external_attributes(za, index, 0, &opsys, &entry.attributes);
    zip_file_t* f = zip_fopen_index(za, index, 0);
    if (f == nullptr) {
      ADD_FAILURE() << st.name << ": cannot be opened: " << zip_strerror(za);
      continue;
    }
    // One byte more than the entry holds: a read to its end, where the CRC is checked.
    entry.content.assign(st.size + 1, '\0');
    const zip_int64_t got = zip_fread(f, entry.content.data(), entry.content.size());
    if (got != static_cast<zip_int64_t>(st.size)) {
      ADD_FAILURE() << st.name << ": unreadable or cut short: " << (got < 0 ? zip_file_strerror(f) : "");
    }
    zip_fclose(f);
    entry.content.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    out[st.name] = std::move(entry);
  }
  zip_discard(za);
  return out;
}

}  // namespace kit
