/*
 * Builds the TLS tests' certificate set by running the openssl tool inside the test's folder: two
 * self-signed authorities, then a server and a client certificate under each. The constructor
 * chains every step with &&, so the first failure stops the rest and Made reports false. Each
 * command goes through Run, which changes into the folder and bounds the command with timeout.
 */
#include "TestCertificates.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace velmaro::test {
namespace {

// Short-lived: nothing outlives the test's folder.
constexpr const char* kKeyAndDays =
    " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";

}  // namespace

TestCertificates::TestCertificates(const TempFolder& folder) : m_folder(folder) {
    {
        // The inner scope closes the stream, so server.ext is complete on disk before MakeSigned
        // hands it to openssl with -extfile.
        std::ofstream extensions(m_folder.Path("server.ext"));
        extensions << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    // Authorities come first because each signed certificate needs its authority's .pem and .key
    // already present.
    m_made = MakeAuthority("ca") && MakeAuthority("other-ca") && MakeSigned("server", "ca", true) &&
             MakeSigned("client", "ca", false) && MakeSigned("other-client", "other-ca", false) &&
             MakeSigned("other-server", "other-ca", true);
}

bool TestCertificates::MakeAuthority(const std::string& name) {
    return Run(std::string("openssl req -x509") + kKeyAndDays + " -keyout " + name + ".key" +
               " -out " + name + ".pem -subj '/CN=Test authority " + name + "'");
}

bool TestCertificates::MakeSigned(const std::string& name, const std::string& authority,
                                  bool forServer) {
    // A server's request carries CN localhost; a client's carries its own name, such as "client".
    if (!Run(std::string("openssl req") + kKeyAndDays + " -keyout " + name + ".key -out " + name +
             ".csr -subj '/CN=" + (forServer ? "localhost" : name) + "'")) {
        return false;
    }
    // -CAcreateserial lets the authority sign without a serial file made beforehand; only server
    // certificates get the subjectAltName extension.
    if (!Run("openssl x509 -req -days 2 -in " + name + ".csr -CA " + authority + ".pem -CAkey " +
             authority + ".key -CAcreateserial -out " + name + ".pem" +
             (forServer ? " -extfile server.ext" : ""))) {
        return false;
    }
    // The key is left readable by its owner alone; a failed chmod fails the whole set.
    return chmod(m_folder.Path(name + ".key").c_str(), 0600) == 0;
}

bool TestCertificates::Run(const std::string& command) const {
    // Bounded, quiet, in the folder; the folder's path has no quotes in it.
    const std::string line =
        "cd '" + m_folder.Root().string() + "' && timeout 60 " + command + " >/dev/null 2>&1";
    // std::system returns 0 only when the command exited with status 0, so a command stopped by
    // timeout also counts as a failure.
    return std::system(line.c_str()) == 0;
}

}  // namespace velmaro::test
