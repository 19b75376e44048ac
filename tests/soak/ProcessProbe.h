#pragma once
// What another process holds, read from /proc: resident memory, threads,
// open descriptors and the CPU time it has used.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmaro::soak {

struct ProcessUsage {
    long rssKiB = -1;
    int threads = -1;
    int descriptors = -1;
};

inline ProcessUsage ReadUsage(pid_t pid) {
    ProcessUsage usage;
    const std::string root = "/proc/" + std::to_string(pid);
    std::ifstream status(root + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "VmRSS:") fields >> usage.rssKiB;
        if (key == "Threads:") fields >> usage.threads;
    }
    std::error_code error;
    int descriptors = 0;
    for (std::filesystem::directory_iterator entry(root + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        ++descriptors;
    }
    if (!error) usage.descriptors = descriptors;
    return usage;
}

// User and system time in milliseconds; -1 when the process is gone.
inline long CpuMilliseconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; the fields follow its last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    long user = 0, system = 0;
    if (!(fields >> user >> system)) return -1;
    return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

}  // namespace velmaro::soak
