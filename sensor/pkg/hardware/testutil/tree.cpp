/*
 * Creates a unique temporary directory on construction, throwing if that fails, and removes it
 * with everything beneath it on destruction. Each writer resolves its relative path under that
 * root and creates missing parent directories first.
 */
#include "sensor/pkg/hardware/testutil/tree.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace vyn::hardware::testutil {
namespace fs = std::filesystem;

Tree::Tree() {
  std::string tmpl = (fs::temp_directory_path() / "vyn-hw-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

Tree::~Tree() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Tree::Write(const std::string& rel, const std::string& content) const {
  fs::path p = fs::path(root_) / rel;
  fs::create_directories(p.parent_path());
  // trunc replaces any earlier content, and binary writes the bytes unchanged.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void Tree::Mkdir(const std::string& rel) const { fs::create_directories(fs::path(root_) / rel); }

void Tree::Symlink(const std::string& target, const std::string& rel) const {
  fs::path p = fs::path(root_) / rel;
  fs::create_directories(p.parent_path());
  fs::create_symlink(target, p);
}

}  // namespace vyn::hardware::testutil
