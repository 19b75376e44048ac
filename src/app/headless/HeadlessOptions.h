#pragma once
// The headless runner's command line: the desktop form's choices as options,
// with the form's defaults. A --config file is read by app/headless/ConfigFile
// into the same options.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/MonitorStream.h"
#include "bridge/SerialPacking.h"
#include "support/TraceFormat.h"
#include "support/Types.h"
#include "transport/AllowList.h"
#include "transport/ClientLimits.h"
#include "transport/MqttSettings.h"
#include "transport/NetProtocol.h"
#include "transport/SerialLineSettings.h"
#include "transport/TlsContext.h"

namespace velmaro {

struct CaptureRequest {
    StreamId stream;
    Text path;
};

struct HeadlessOptions {
    Text port = "COM1";
    Text baud = "115200";
    Text dataBits = "8";
    Text stopBits = kStopBitsNames[kStopBitsOne];
    Text parityName = kParityNames[kParityNone];  // the serial device's name for the chosen parity
    int32_t protocol = ProtocolUdp;
    Text localAddress;  // empty: the machine's own address
    uint16_t localPort = 3000;
    Text remoteAddress;  // empty: the machine's own address
    uint16_t remotePort = 3500;
    // A server's clients at once, what it does with one more, its monitor port.
    ClientLimits clients;
    // Who may reach the serial port (servers and UDP); empty: anyone.
    AllowList allow;
    // TLS on the TCP links: the files named, and the context loaded from
    // them when the options were read (null: plain TCP).
    TlsSettings tls;
    std::shared_ptr<const TlsContext> tlsContext;
    // The MQTT link: topics, QoS, client id, credentials (TLS as above).
    MqttSettings mqtt;
    std::vector<CaptureRequest> captures;
    // One timeline of what passed (empty: none), its format, and a new file
    // past traceRotateMb (0: never), keeping traceKeep earlier ones.
    Text tracePath;
    TraceFormat traceFormat = TraceFormat::PlainText;
    uint32_t traceRotateMb = 0;
    uint32_t traceKeep = 5;
    // The command line as given, for the trace's first event.
    Text commandLine;
    uint32_t statsSeconds = 0;
    // How the serial receive buffer goes to the network: after a quiet gap
    // of gapCharacters (0: the default 3.5) character times, or on a fixed
    // tick every flushMs; packMaxMs (0: 260 character times, at least 20 ms)
    // bounds how long bytes are held in either.
    PackingMode packing = PackingMode::IdleGap;
    double gapCharacters = 0;
    uint32_t flushMs = 200;
    uint32_t packMaxMs = 0;
    bool wait = false;  // a side that cannot start yet is retried, not the end of the run
};

struct ParseOutcome {
    std::optional<HeadlessOptions> options;  // set: run with these
    int exitCode = 0;                        // else: exit with this...
    Text output;                             // ...after printing this (help, version)
    Text error;                              // ...or this one-line error
};

ParseOutcome ParseHeadlessOptions(int argc, const char* const* argv);

}  // namespace velmaro
