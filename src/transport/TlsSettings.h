#pragma once
// What a link's TLS is given: files named by the user, and the name a server
// must prove. Plain values, checked and loaded by TlsContext.
#include "support/Types.h"

namespace velmaro {

struct TlsSettings {
    Text certFile;  // this side's certificate chain, PEM
    Text keyFile;   // its private key, PEM; private to its owner
    // A server: every client must show a certificate signed by it. A client:
    // the server's certificate must be signed by it (empty: the system's
    // trusted authorities).
    Text caFile;
    // A client: the host name or IPv4 address the server's certificate must
    // carry; empty: the remote address it connects to.
    Text peerName;

    // A server speaks TLS when it has a certificate; a client when it has a
    // certificate or an authority to check the server against.
    bool IsOn() const { return !certFile.empty() || !caFile.empty(); }
};

}  // namespace velmaro
