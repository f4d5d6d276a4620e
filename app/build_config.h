// Settings fixed when the program is built: the one generated source (build_config.cpp.in,
// filled in by CMake) defines them, so changing one recompiles one file.
#pragma once

namespace tavlo {

// The publisher's content server (CORVANE_CONTENT_BASE at build time).
extern const char* const DEFAULT_CONTENT_BASE;
// The version of this program build, X.Y.Z (CORVANE_VERSION at build time).
extern const char* const LAUNCHER_VERSION;
// The publisher's public release key, PEM (CORVANE_RELEASE_KEY at build time); "" when the
// build checks no signatures.
extern const char* const RELEASE_KEY;

}  // namespace tavlo
