// Shared by the load tests of delivery behind a slow peer: frames large enough that a picture
// held too long shows in memory, and the process's resident memory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace ostra::test {

// Four side x side colour PNGs in `dir`, dark and bright by turns: with "test_bright" every
// other part is NG, whose picture the history keeps.
inline void write_big_frames(const std::filesystem::path& dir, int side) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 4; ++i)
    cv::imwrite((dir / ("img0" + std::to_string(i) + ".png")).string(),
                cv::Mat(side, side, CV_8UC3, cv::Scalar::all(i % 2 ? 250 : 10)));
}

// This process's resident memory in KiB (0 when it cannot be read).
inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace ostra::test
