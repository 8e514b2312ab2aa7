#pragma once

#include <cstdint>
#include <vector>

namespace quelvarin::manifest {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row
};

}  // namespace quelvarin::manifest
