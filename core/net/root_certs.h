// The built-in list of public root certificate authorities (PEM), the only trust anchors
// of every HTTPS request; the operating system's certificate store is never consulted.
#pragma once

#include <string>

namespace tavlo {

// The roots as one PEM text. Builds made with test roots also append the PEM file named by
// the environment variable TAVLO_TEST_CA_FILE (when it is set and readable), so that tests
// can trust a CA generated at test time; release builds carry no such code.
std::string root_certificates();

}  // namespace tavlo
