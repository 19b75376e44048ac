#pragma once
// velmaro-headless run as a real child process, with its standard output and
// error kept in files of the test's folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HangBound.h"
#include "TempFolder.h"

extern char** environ;

namespace velmaro::test {

class HeadlessProcess {
public:
    // `runner`, when given, is a command that the relay runs under, such as
    // one that drops privileges; it is looked up on the PATH.
    // Where standard output goes: a file the test reads, or a pipe whose
    // reader has already gone (as with `velmaro-headless … | head -1`).
    enum class Output { File, ReaderGone };

    HeadlessProcess(const TempFolder& folder, const std::vector<std::string>& args,
                    const std::vector<std::string>& runner = {}, Output output = Output::File)
        : m_out(folder.Path("headless.out")), m_err(folder.Path("headless.err")) {
        std::vector<std::string> all = runner;
        all.push_back(VELMARO_HEADLESS_PATH);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeEnds[2] = {-1, -1};
        if (output == Output::ReaderGone && pipe2(pipeEnds, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (const int end : pipeEnds) {
            if (end >= 0) close(end);
        }
    }
    ~HeadlessProcess() {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    HeadlessProcess(const HeadlessProcess&) = delete;
    HeadlessProcess& operator=(const HeadlessProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Terminate() { kill(m_pid, SIGTERM); }

    // The exit status once the process has ended within the bound; nothing
    // if it is still running then, or was killed by a signal.
    std::optional<int> WaitForExit(std::chrono::milliseconds bound = kHangBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!m_status) {
            int status = 0;
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_status = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!WIFEXITED(*m_status)) return std::nullopt;
        return WEXITSTATUS(*m_status);
    }
    bool IsRunning() {
        if (m_status) return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
        return !m_status;
    }

    std::string Out() const { return ReadWholeFile(m_out); }
    // The runner tells on standard error, once both sides are up, that it
    // relays ("relaying … local address:port target …", or "…, listening"
    // for a server).
    bool Relaying() const { return Err().find("relaying ") != std::string::npos; }
    // The local port named in that line: asked with port 0, the runner says
    // which one the system gave it. Nothing before that line is out.
    std::optional<int32_t> RelayingLocalPort() const {
        const std::string err = Err();
        const size_t line = err.find("relaying ");
        if (line == std::string::npos) return std::nullopt;
        const size_t end = err.find('\n', line);
        if (end == std::string::npos) return std::nullopt;
        const size_t local = err.find(" local ", line);
        if (local == std::string::npos || local > end) return std::nullopt;
        const size_t colon = err.find(':', local);
        if (colon == std::string::npos || colon > end) return std::nullopt;
        const size_t digitsEnd = err.find_first_not_of("0123456789", colon + 1);
        const std::string digits = err.substr(colon + 1, digitsEnd - colon - 1);
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        return static_cast<int32_t>(std::stol(digits));
    }
    std::string Err() const { return ReadWholeFile(m_err); }

private:
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

}  // namespace velmaro::test
