/*
 * Runs a broker for a test: the constructor writes its config into the test's folder, Start spawns
 * it and waits until each configured listener accepts, and Stop ends it. Start must follow
 * construction; Stop may run without a Start. Both the broker's and the password tool's output
 * append to one log that Log reads back.
 */
#include "TestBroker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "transport/SocketCalls.h"

extern char** environ;

namespace velmaro::test {
namespace {

// `args` is taken by value so the strings argv points into live through the spawn. Stdout opens on
// the log in append mode and stderr is duplicated onto it; the program is looked up on PATH, and
// -1 means the spawn failed.
pid_t Spawn(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A blocking connect that succeeds means the listener is up; a refused one means not yet.
bool Accepts(int32_t port) {
    SocketDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in endpoint{};
    MakeEndpoint("127.0.0.1", port, false, &endpoint);
    return probe.IsOpen() &&
           connect(probe.Get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0;
}

}  // namespace

// Binding to port 0 lets the kernel choose; the socket closes on return, leaving the port free for
// the broker to bind. 0 means no port could be had.
int32_t FreeLoopbackPort() {
    SocketDescriptor held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in endpoint{};
    MakeEndpoint("127.0.0.1", 0, false, &endpoint);
    if (!held.IsOpen() ||
        bind(held.Get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        return 0;
    }
    return BoundPort(held.Get());
}

TestBroker::TestBroker(const std::string& folder, const BrokerConfig& config)
    : m_folder(folder), m_config(folder + "/broker.conf"), m_port(FreeLoopbackPort()) {
    // Run as root, the broker would change to its own user, who cannot
    // read the test's folder: it stays the test's user.
    const passwd* me = getpwuid(getuid());
    std::ofstream conf(m_config);
    conf << "listener " << m_port << " 127.0.0.1\n";
    // Each message goes out at once, as a broker tuned for small messages does.
    conf << "set_tcp_nodelay true\n";
    // When the user cannot be looked up, no user line is written.
    if (me != nullptr) conf << "user " << me->pw_name << "\n";
    if (config.persistent) {
        conf << "persistence true\npersistence_location " << folder << "/\n";
    }
    if (config.user.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        const std::string passwords = folder + "/passwords";
        // The password file is made, and waited for, before the config names it, so it exists when
        // Start runs the broker.
        const pid_t made =
            Spawn({"mosquitto_passwd", "-b", "-c", passwords, config.user, config.password},
                  folder + "/broker.log");
        int status = 0;
        if (made > 0) waitpid(made, &status, 0);
        conf << "allow_anonymous false\npassword_file " << passwords << "\n";
    }
    if (!config.certFile.empty()) {
        // A second listener requiring client certificates; Start then waits for both ports.
        m_tlsPort = FreeLoopbackPort();
        conf << "listener " << m_tlsPort << " 127.0.0.1\ncafile " << config.caFile << "\ncertfile "
             << config.certFile << "\nkeyfile " << config.keyFile << "\nrequire_certificate true\n";
    }
}

bool TestBroker::Start(std::chrono::milliseconds bound) {
    // A port of 0 means the constructor found none, so there is nothing to start.
    if (m_port == 0) return false;
    m_pid = Spawn({"mosquitto", "-c", m_config}, m_folder + "/broker.log");
    if (m_pid <= 0) return false;
    // With no TLS listener m_tlsPort stays 0 and only the plain port is probed.
    return WaitUntil([this] { return Accepts(m_port) && (m_tlsPort == 0 || Accepts(m_tlsPort)); },
                     bound);
}

void TestBroker::Stop() {
    if (m_pid <= 0) return;
    // SIGTERM first, then a check every 5 ms for up to kHangBound; past that SIGKILL and a
    // blocking wait reap it. Resetting m_pid makes a second Stop do nothing.
    kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
}

std::string TestBroker::Log() const { return ReadWholeFile(m_folder + "/broker.log"); }

}  // namespace velmaro::test
