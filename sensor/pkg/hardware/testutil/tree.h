// Test support: a temporary directory tree standing in for /sys or /proc.
#pragma once

#include <filesystem>
#include <string>

namespace vyn::hardware::testutil {

class Tree {
 public:
  Tree();
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::string& root() const { return root_; }
  // Writes rel (creating parent directories) with the given content.
  void Write(const std::string& rel, const std::string& content) const;
  void Mkdir(const std::string& rel) const;
  void Symlink(const std::string& target, const std::string& rel) const;

 private:
  std::string root_;
};

}  // namespace vyn::hardware::testutil
