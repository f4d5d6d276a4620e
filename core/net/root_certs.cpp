#include "core/net/root_certs.h"

#include <cstddef>

#include "core/platform/platform.h"

// Generated at build time from the bundle named by TAVLO_ROOT_CERTS_FILE.
extern const unsigned char tavlo_root_certs_pem[];
extern const std::size_t tavlo_root_certs_pem_size;

namespace tavlo {

std::string root_certificates() {
  std::string pem(reinterpret_cast<const char*>(tavlo_root_certs_pem), tavlo_root_certs_pem_size);
#ifdef TAVLO_TEST_ROOTS
  if (auto file = platform::environment_variable("TAVLO_TEST_CA_FILE"); file && !file->empty()) {
    std::string path = *file;
#ifdef _WIN32
    // Under Wine the servers' script exports Linux paths; drive Z: is the Linux root.
    if (path.front() == '/') path = "Z:" + path;
#endif
    if (auto extra = platform::read_file(path)) pem += "\n" + *extra;
  }
#endif
  return pem;
}

}  // namespace tavlo
