#pragma once
// Throwaway certificates for the TLS tests, made with the openssl tool in a
// folder of the test's: an authority, a server certificate for 127.0.0.1 and
// localhost and a client certificate signed by it, and a second authority
// with a client certificate of its own (one a server must not take). P-256
// keys, made in milliseconds; the keys private to their owner.
#include <string>

#include "TempFolder.h"

namespace velmaro::test {

class TestCertificates {
public:
    explicit TestCertificates(const TempFolder& folder);
    // False when openssl failed: the test cannot run and says so.
    bool Made() const { return m_made; }

    std::string Ca() const { return m_folder.Path("ca.pem"); }
    std::string ServerCert() const { return m_folder.Path("server.pem"); }
    std::string ServerKey() const { return m_folder.Path("server.key"); }
    std::string ClientCert() const { return m_folder.Path("client.pem"); }
    std::string ClientKey() const { return m_folder.Path("client.key"); }
    std::string OtherCa() const { return m_folder.Path("other-ca.pem"); }
    std::string OtherClientCert() const { return m_folder.Path("other-client.pem"); }
    std::string OtherClientKey() const { return m_folder.Path("other-client.key"); }
    // A server certificate signed by the other authority, for 127.0.0.1 too.
    std::string OtherServerCert() const { return m_folder.Path("other-server.pem"); }
    std::string OtherServerKey() const { return m_folder.Path("other-server.key"); }

private:
    bool MakeAuthority(const std::string& name);
    bool MakeSigned(const std::string& name, const std::string& authority, bool forServer);
    bool Run(const std::string& command) const;

    const TempFolder& m_folder;
    bool m_made = false;
};

}  // namespace velmaro::test
