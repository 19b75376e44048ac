#pragma once
// A real MQTT broker (Debian's mosquitto) for a test: started on 127.0.0.1
// on a port nobody held a moment before, with a minimal configuration in the
// test's folder, stopped (and startable again on the same port, with what it
// persisted) by the test. Every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "HangBound.h"

namespace velmaro::test {

struct BrokerConfig {
    // Empty: anonymous clients are let in. Else only this user, with this
    // password (written with mosquitto_passwd).
    std::string user;
    std::string password;
    // The broker keeps sessions and retained messages across a restart.
    bool persistent = true;
    // Set: a second listener speaks TLS with this certificate and key, and
    // takes only clients with a certificate signed by the authority.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

class TestBroker {
public:
    // `folder`: where the configuration, the password file, the database
    // and the log go; it outlives the broker.
    TestBroker(const std::string& folder, const BrokerConfig& config = {});
    ~TestBroker() { Stop(); }
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    // Started and taking connections within the bound.
    bool Start(std::chrono::milliseconds bound = kHangBound);
    // SIGTERM (the broker saves its database), then waits for its end.
    void Stop();
    bool IsRunning() const { return m_pid > 0; }
    int32_t Port() const { return m_port; }
    // The TLS listener's port (0: none).
    int32_t TlsPort() const { return m_tlsPort; }
    std::string Log() const;

private:
    std::string m_folder;
    std::string m_config;
    int32_t m_port = 0;
    int32_t m_tlsPort = 0;
    pid_t m_pid = -1;
};

// A port on 127.0.0.1 that nothing listens on now.
int32_t FreeLoopbackPort();

}  // namespace velmaro::test
