// What the agents of a process share: the built-in roots parsed once, TLS sessions and name
// lookups. Connections stay with each agent. TLS sessions are shared only between agents
// that trust the same roots, so a session never skips a check another agent would make.
#pragma once

#include <curl/curl.h>

namespace tavlo {

struct TlsTrust;

// The trust of the roots that root_certificates() gives now, made once per distinct list and
// kept until the process ends: agents made on the same roots share it.
TlsTrust* shared_tls_trust();

// Points an easy handle at trust's roots (and nothing else as trust anchors) and at its TLS
// session and DNS caches. The roots are parsed once per trust where the TLS library under
// libcurl allows it; elsewhere each new connection parses the PEM.
void use_tls_trust(CURL* easy, TlsTrust* trust);

}  // namespace tavlo
