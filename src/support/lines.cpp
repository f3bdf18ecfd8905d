// Splits a text into all its lines with the line reader.
#include "support/lines.hpp"

namespace support::lines {

std::vector<std::string_view> split(std::string_view text, Options options) {
  std::vector<std::string_view> out;
  Reader reader(text, options);
  while (auto line = reader.next()) out.push_back(*line);
  return out;
}

}  // namespace support::lines
