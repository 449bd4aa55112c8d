/*
 * Finds file sizes and reads binary files into byte vectors; each read opens its own stream, no
 * state is kept between calls, and a file that cannot be opened is reported by the return value.
 */
#include "qxlib/config/image_io.h"

#include <filesystem>
#include <fstream>

namespace qx {

std::optional<std::uint64_t> FileSize(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return false;
  bytes.assign(static_cast<std::size_t>(end), 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), end);
  // An empty file counts as read, whatever the stream state.
  return static_cast<bool>(in) || bytes.empty();
}

bool ReadFileRange(const std::string& path, std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& bytes) {
  // Zeroed before the file is opened, so a failed open also leaves count zero bytes.
  bytes.assign(count, 0);
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  if (in && count != 0) in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  return true;
}

}  // namespace qx
