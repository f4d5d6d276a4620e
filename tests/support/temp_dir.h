// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace tavlo::testing {

// 16 hex digits from a random source: a name no other test or test process picks, whatever
// the process ids (Wine hands the same ids to processes one after another).
std::string unique_name();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string file(const std::string& name) const;
  // Writes a file below the folder (creating parents) and returns its path.
  std::string write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace tavlo::testing
