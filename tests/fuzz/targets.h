// Parsers that read outside input (datagrams, answers from servers, request
// targets, files on disk, configuration texts), gathered so that one fuzzer
// drives all of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::fuzz {

struct Target {
  std::string_view name;  // also the folder of its regression inputs
  // Parses the input. Breaking one of the parser's own promises (a round
  // trip that does not hold, say) aborts, as a crash would.
  void (*run)(std::span<const std::uint8_t> input);
  // Valid inputs to start from, made with our own encoders or read from
  // the repository's test data.
  std::vector<std::string> (*seeds)();
};

std::span<const Target> Targets();

}  // namespace vyn::fuzz
