/*
 * Gives a test a scratch folder of its own under the system's temporary directory, plus helpers
 * that write and read files in it. The constructor makes the folder and the destructor removes it.
 * Folder names come from a single random generator per process, seeded on first use and shared by
 * all threads.
 */
#include "tests/support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/platform/platform.h"

namespace tavlo::testing {

namespace fs = std::filesystem;

std::string unique_name() {
  static std::mutex mutex;
  static std::mt19937_64 gen = [] {
    std::random_device device;
    // The clock joins in should a random_device ever be deterministic.
    std::seed_seq seed{device(), device(), device(), device(),
                       static_cast<unsigned>(std::chrono::high_resolution_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seed);
  }();
  // Initialising the statics is thread-safe by the language, but drawing from gen changes its
  // state, so each draw needs the lock.
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t value = gen();
  static const char digits[] = "0123456789abcdef";
  std::string name(16, '0');
  // Takes the highest four bits first: i = 0 shifts by 60, i = 15 by 0. The value 0x1f gives
  // fourteen zeros, then "1f".
  for (int i = 0; i < 16; ++i) name[i] = digits[(value >> (60 - 4 * i)) & 0xf];
  return name;
}

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path() / ("tavlo-test-" + unique_name());
  fs::remove_all(base);
  fs::create_directories(base);
  path_ = base.string();
}

TempDir::~TempDir() {
  // Errors go into ec because an exception leaving a destructor would end the program.
  std::error_code ec;
  // Read-only files left by a test must not keep the folder alive.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  // The platform's removal reaches paths of any length, which std::filesystem does not on Windows.
  if (!platform::remove_tree(path_)) fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return (fs::path(path_) / name).string(); }

std::string TempDir::write(const std::string& name, const std::string& content) const {
  fs::path p = fs::path(path_) / name;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p.string();
}

std::string TempDir::read(const std::string& name) const {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(fs::path(path_) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavlo::testing
