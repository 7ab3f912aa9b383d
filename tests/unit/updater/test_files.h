/*
 * File helpers shared by the updater tests: read or write a whole file in binary, and run a shell
 * command through std::system, returning its raw status.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrix::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace tavrix::testing
