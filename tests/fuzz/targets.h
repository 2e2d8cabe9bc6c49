// Parsers that read outside input (datagrams, answers from servers, request
// targets, files on disk, configuration texts), gathered so that one fuzzer
// drives all of them. An input's first byte picks the parser; the rest is
// what that parser reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::fuzz {

struct Target {
  std::string_view name;  // also the folder of its regression inputs
  void (*run)(std::span<const std::uint8_t> input);
  // Valid inputs to start from, made with our own encoders or read from
  // the repository's test data.
  std::vector<std::string> (*seeds)();
};

std::span<const Target> Targets();

// Runs the parser the first byte picks on the rest; an empty input does
// nothing. A parser that breaks one of its own promises (a round trip that
// does not hold, say) aborts, so that the fuzzer reports it as a crash.
void RunInput(std::span<const std::uint8_t> input);

}  // namespace vyn::fuzz
