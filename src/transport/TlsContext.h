#pragma once
// A link's TLS, loaded once: the certificate, key and trusted authority it
// was given, and a session for each connection. OpenSSL 3 does the
// cryptography with its own secure defaults; this sets only the floor (TLS
// 1.2), who must show a certificate and what name it must carry.
// Thread contract: Load on any one thread; once loaded the context is only
// read, so NewSession may be called from any thread.
#include <memory>

#include "support/Types.h"
#include "transport/TlsSettings.h"

struct ssl_st;
struct ssl_ctx_st;

namespace velmaro {

enum class TlsRole { Server, Client };

class TlsContext {
public:
    // Nothing, with `why` naming the file and the reason, when a file cannot
    // be read, the key does not match the certificate, or the key file may
    // be read by others than its owner. Key material is never put in `why`.
    static std::shared_ptr<const TlsContext> Load(const TlsSettings& settings, TlsRole role,
                                                  Text* why);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A server that asks every client for a certificate signed by its authority.
    bool ChecksClients() const { return m_checksPeer && m_role == TlsRole::Server; }
    // The context itself, for a library that makes its sessions from it
    // (the MQTT link's): a client's settings.peerName, given at Load, is
    // checked by every session made from it.
    ssl_ctx_st* SharedContext() const { return m_context; }
    // A session, not yet shaken hands and not yet on a socket; null when the
    // library has no memory for it. A client's session checks the server's
    // certificate against `peerName` (a host name, or an IPv4 address).
    ssl_st* NewSession(const Text& peerName) const;

private:
    TlsContext(ssl_ctx_st* context, TlsRole role, bool checksPeer)
        : m_context(context), m_role(role), m_checksPeer(checksPeer) {}

    ssl_ctx_st* m_context;
    TlsRole m_role;
    bool m_checksPeer;
};

// Why the last check of a server's certificate on this thread refused it
// ("certificate has expired"), and cleared; empty when none was refused
// since. For a library that makes the sessions and drops them, and the
// reasons with them, when a handshake fails.
Text TakeCertificateRefusal();

// The reasons OpenSSL queued on this thread, joined, and the queue cleared;
// `fallback` when it queued none.
Text TakeTlsErrors(const Text& fallback);

}  // namespace velmaro
