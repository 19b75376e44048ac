#include "transport/TlsContext.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "support/PrivateFile.h"
#include "support/SystemError.h"

namespace velmaro {
namespace {

// Frees a context that failed half-way through its loading.
struct ContextHolder {
    SSL_CTX* context;
    ~ContextHolder() { SSL_CTX_free(context); }
    SSL_CTX* Release() {
        SSL_CTX* taken = context;
        context = nullptr;
        return taken;
    }
};

Text KeyOfAnother(const TlsSettings& settings) {
    return "the private key " + settings.keyFile + " does not belong to the certificate " +
           settings.certFile;
}

// Empty when the private key in `path` is readable or writable by its owner
// alone (a key others can read is no longer private, as ssh holds); else why
// not, naming the file.
Text CheckPrivateKeyFile(const Text& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        const int error = errno;
        return "cannot read the private key " + path + ": " + DescribeErrno(error);
    }
    if (!S_ISREG(status.st_mode)) return "the private key " + path + " is not a regular file";
    return NotPrivateBecause(status.st_mode, "the private key " + path, path);
}

bool IsDottedAddress(const Text& name) {
    in_addr address{};
    return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

thread_local Text t_certificateRefusal;

int RecordRefusal(int preverified, X509_STORE_CTX* store) {
    if (preverified == 0) {
        t_certificateRefusal = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    }
    return preverified;
}

// The name a server's certificate must carry: an IP SAN for a dotted
// address, a DNS name (no partial wildcards) otherwise. Set on the context,
// it holds for every session made from it; on one session, for that one.
bool NameThePeer(X509_VERIFY_PARAM* param, const Text& peerName) {
    if (IsDottedAddress(peerName))
        return X509_VERIFY_PARAM_set1_ip_asc(param, peerName.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, peerName.c_str(), 0) == 1;
}

}  // namespace

Text TakeCertificateRefusal() { return std::exchange(t_certificateRefusal, Text()); }

Text TakeTlsErrors(const Text& fallback) {
    Text reasons;
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        // "error:0A000086:SSL routines::certificate verify failed": the part
        // after the last colons reads as a reason.
        const Text full = text;
        const size_t colon = full.rfind(':');
        const Text reason = colon == Text::npos ? full : full.substr(colon + 1);
        if (reasons.find(reason) != Text::npos) continue;
        if (!reasons.empty()) reasons += "; ";
        reasons += reason;
    }
    return reasons.empty() ? fallback : reasons;
}

std::shared_ptr<const TlsContext> TlsContext::Load(const TlsSettings& settings, TlsRole role,
                                                   Text* why) {
    ERR_clear_error();
    const bool server = role == TlsRole::Server;
    if (settings.certFile.empty() != settings.keyFile.empty()) {
        *why = "a certificate and its private key go together (--tls-cert and --tls-key)";
        return nullptr;
    }
    if (server && settings.certFile.empty()) {
        *why = "a TLS server needs its certificate and private key (--tls-cert and --tls-key)";
        return nullptr;
    }
    if (!settings.keyFile.empty()) {
        *why = CheckPrivateKeyFile(settings.keyFile);
        if (!why->empty()) return nullptr;
    }
    ContextHolder holder{SSL_CTX_new(server ? TLS_server_method() : TLS_client_method())};
    SSL_CTX* context = holder.context;
    if (context == nullptr) {
        *why = TakeTlsErrors("the TLS library cannot start");
        return nullptr;
    }
    // The library's defaults choose the ciphers; older protocols than 1.2
    // are broken and never needed by a peer of today.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A peer that closes without TLS's own close message ends its data as a
    // plain TCP peer does: each byte read was still authenticated. No
    // renegotiation: a TLS 1.2 peer could otherwise make a send wait on a read.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // A send moves what the socket takes, record by record, as a plain send
    // does; the slow-peer rule judges the rest.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Reads take what the socket holds, not a record's header and then its
    // body: half the receive calls. What is read ahead is drained before
    // the receive loops wait again (ConnectionStream::HasBuffered).
    SSL_CTX_set_read_ahead(context, 1);
    // A link lives long and reconnects seldom: no session tickets or cache,
    // so the server writes nothing after the handshake on its own.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 0);

    if (!settings.certFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(context, settings.certFile.c_str()) != 1) {
            *why = "cannot use the certificate " + settings.certFile + ": " +
                   TakeTlsErrors("not a PEM certificate");
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(context, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
                ERR_clear_error();
                *why = KeyOfAnother(settings);
            } else {
                *why = "cannot use the private key " + settings.keyFile + ": " +
                       TakeTlsErrors("not a PEM private key");
            }
            return nullptr;
        }
        if (SSL_CTX_check_private_key(context) != 1) {
            ERR_clear_error();
            *why = KeyOfAnother(settings);
            return nullptr;
        }
    }

    bool checksPeer = false;
    if (!settings.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(context, settings.caFile.c_str(), nullptr) != 1) {
            *why = "cannot use the certificate authority " + settings.caFile + ": " +
                   TakeTlsErrors("not a PEM certificate");
            return nullptr;
        }
        if (server) {
            // Tells clients which authority's certificate to show.
            STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.caFile.c_str());
            if (names != nullptr) SSL_CTX_set_client_CA_list(context, names);
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        checksPeer = true;
    } else if (!server) {
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            *why = "cannot read the system's trusted authorities: " +
                   TakeTlsErrors("no trusted authorities");
            return nullptr;
        }
        checksPeer = true;
    }
    // A client always checks the server: a link to an unproven server would
    // hand the device to whoever answers at its address.
    if (!server) SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &RecordRefusal);
    // A name given now holds for every session of the context, also those a
    // library makes itself; NewSession names each of ours again anyway.
    if (!server && !settings.peerName.empty() &&
        !NameThePeer(SSL_CTX_get0_param(context), settings.peerName)) {
        *why = "cannot check the server's certificate against the name " + settings.peerName;
        ERR_clear_error();
        return nullptr;
    }
    ERR_clear_error();
    return std::shared_ptr<const TlsContext>(new TlsContext(holder.Release(), role, checksPeer));
}

TlsContext::~TlsContext() { SSL_CTX_free(m_context); }

ssl_st* TlsContext::NewSession(const Text& peerName) const {
    SSL* session = SSL_new(m_context);
    if (session == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    if (m_role == TlsRole::Server) {
        SSL_set_accept_state(session);
        return session;
    }
    SSL_set_connect_state(session);
    bool named = NameThePeer(SSL_get0_param(session), peerName);
    if (named && !IsDottedAddress(peerName)) {
        // The name also goes in the hello, for a server with several names.
        // (SSL_set_tlsext_host_name, spelt out: the macro casts away const.)
        Text hello = peerName;
        named = SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         hello.data()) == 1;
    }
    if (!named) {
        // Never a session that would accept any name.
        ERR_clear_error();
        SSL_free(session);
        return nullptr;
    }
    return session;
}

}  // namespace velmaro
