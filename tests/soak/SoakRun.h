#pragma once
// One soak run: velmaro-headless relaying between a pseudo-terminal and a
// loopback peer in one protocol, at full speed both ways, for a given time,
// while faults are injected. What goes wrong is reported as test failures;
// the figures are returned for the report.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ProcessProbe.h"

namespace velmaro::soak {

struct FaultTally {
    uint64_t injected = 0;
    uint64_t survived = 0;
};

struct SoakFigures {
    std::string protocol;
    double seconds = 0;
    int windows = 0;
    // Bytes sent in checked windows that arrived exactly, in order.
    uint64_t exactToNetwork = 0;
    uint64_t exactToSerial = 0;
    // Bytes sent in fault windows, where losses are allowed.
    uint64_t inFaultWindows = 0;
    // In checked windows: bytes that never arrived, and bytes that differed.
    uint64_t missing = 0;
    uint64_t wrong = 0;
    int capturesChecked = 0;
    int capturesWrong = 0;
    std::map<std::string, FaultTally> faults;
    ProcessUsage afterWarmUp;
    ProcessUsage atEnd;
    long restingCpuMs = -1;
    // The most a pulled adapter's absence cost, in one slice.
    long goneCpuMs = -1;
    long exitMs = -1;
    bool signalledUnderLoad = false;
    std::optional<int> exitStatus;
    std::string relayCounts;
};

SoakFigures RunSoak(int32_t protocol, std::chrono::seconds length);
std::string Report(const SoakFigures& figures);

}  // namespace velmaro::soak
