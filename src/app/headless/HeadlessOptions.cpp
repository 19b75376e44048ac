/*
 * Turns the headless runner's command line, and any file named by --config, into one
 * HeadlessOptions, and returns a ParseOutcome that carries exactly one of three things: help or
 * version text, an error line with exit code 2, or the filled options. During the parse, CLI11
 * validators check the form of each value on its own. After the parse, checks that involve more
 * than one option run in a fixed order, and the name tables map the accepted words to values. Last
 * come the checks that need the whole picture: the port name and line settings, the TLS files, and
 * the MQTT settings. All of these finish before anything is opened. Each name table is used twice:
 * by its validator and by the at() lookup after the parse.
 */
#include "app/headless/HeadlessOptions.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/headless/ConfigFile.h"
#include "app/headless/MqttOptions.h"
#include "support/DecimalNumber.h"
#include "support/Version.h"
#include "transport/NetProtocol.h"
#include "transport/SerialLineSettings.h"
#include "transport/SerialPortName.h"

namespace velmaro {
namespace {

// Maps the lowercase words accepted by --parity to the kParityNames entries that ApplyLineSettings
// takes as parityName.
const std::map<std::string, std::string> kParityOptions = {{"none", kParityNames[kParityNone]},
                                                           {"odd", kParityNames[kParityOdd]},
                                                           {"even", kParityNames[kParityEven]},
                                                           {"mark", kParityNames[kParityMark]},
                                                           {"space", kParityNames[kParitySpace]}};
// Maps the --protocol words to the protocol numbers compared against throughout the checks below.
const std::map<std::string, int32_t> kProtocols = {{"udp", ProtocolUdp},
                                                   {"tcp-client", ProtocolTcpClient},
                                                   {"tcp-server", ProtocolTcpServer},
                                                   {"rfc2217-server", ProtocolRfc2217Server},
                                                   {"mqtt", ProtocolMqtt}};
const std::map<std::string, TraceFormat> kTraceFormats = {{"text", TraceFormat::PlainText},
                                                          {"pcapng", TraceFormat::Pcapng}};

// The three --when-full policies; "wait" is the default word, so the kWhenFull.at() lookup after
// the parse always finds a key.
const std::map<std::string, WhenFull> kWhenFull = {{"wait", WhenFull::Wait},
                                                   {"refuse", WhenFull::Refuse},
                                                   {"replace-oldest", WhenFull::ReplaceOldest}};
// Each stream name that may stand before "=" in a --capture value.
const std::map<std::string, StreamId> kStreams = {{"serial-rx", StreamId::SerialRx},
                                                  {"net-tx", StreamId::NetTx},
                                                  {"net-rx", StreamId::NetRx},
                                                  {"serial-tx", StreamId::SerialTx}};

// inet_pton accepts exactly four dotted decimal parts of 0-255, nothing else.
const auto kDottedIPv4 = CLI::Validator(
    [](std::string& text) -> std::string {
        in_addr parsed{};
        // inet_pton returns 1 only for a valid address, so any other result, including 0 for
        // malformed text, becomes the refusal.
        return inet_pton(AF_INET, text.c_str(), &parsed) == 1
                   ? std::string()
                   : "not a dotted IPv4 address: " + text;
    },
    "A.B.C.D");

// Whole decimal numbers only: CLI11's own checks would also take "0x50" as 80
// and word a range error for a double, with a 300-digit upper bound.
CLI::Validator WholeNumber(uint64_t lowest, uint64_t highest) {
    // Used both in the refusal and as the validator's description shown in help; for example,
    // WholeNumber(0, 65535) shows "0 to 65535".
    const std::string range = std::to_string(lowest) + " to " + std::to_string(highest);
    return CLI::Validator(
        [lowest, highest, range](std::string& text) -> std::string {
            // An empty string means accepted. Any text that ParseDecimal rejects against the two
            // bounds gets one message that names the range and repeats the text.
            return ParseDecimal(text, lowest, highest)
                       ? std::string()
                       : "must be a whole number from " + range + ": " + text;
        },
        range);
}

// "gap", "gap:CHARS" (a decimal number of character times, 0.5 to 1000) or
// "period:MS" (a whole number of milliseconds, 1 to 10000).
struct PackingText {
    // These defaults are exactly what plain "gap" produces: IdleGap, with gapCharacters left at 0
    // and no period.
    PackingMode mode = PackingMode::IdleGap;
    double gapCharacters = 0;
    uint32_t periodMs = 0;
};

// The refusal text is set before any test, so every false return carries it. This function runs
// once in the --pack validator and again after the parse; the second time the text has already
// been accepted, and its result is not checked.
bool ReadPackingText(const std::string& text, PackingText& packing, std::string& refusal) {
    refusal = "must be gap, gap:CHARS (0.5 to 1000) or period:MS (1 to 10000): " + text;
    if (text == "gap") {
        packing = PackingText{};
        return true;
    }
    if (text.rfind("gap:", 0) == 0) {
        // Digits, and at most three more after a point: "3.5", "12", "0.75".
        const std::string number = text.substr(4);
        // With no point, the fraction is taken as "0". For example, "gap:12.75" splits into whole
        // "12" and fraction "75", while "gap:12" splits into "12" and "0".
        const size_t point = number.find('.');
        const std::string_view whole = std::string_view(number).substr(0, point);
        const std::string_view fraction =
            point == std::string::npos ? "0" : std::string_view(number).substr(point + 1);
        // A whole part longer than four digits is refused before stod runs. For example,
        // "gap:12345" fails here, and "gap:1001" passes here but fails the range test below. A
        // fraction of more than three digits is refused too.
        if (whole.size() > 4 || fraction.size() > 3 || !ParseDecimal(whole, 0, UINT64_MAX) ||
            !ParseDecimal(fraction, 0, UINT64_MAX)) {
            return false;
        }
        // Only digits and at most one point reach stod, so it sees a plain decimal. For example,
        // "12.75" becomes 12.75, which then passes the 0.5 to 1000 range test.
        const double characters = std::stod(number);
        if (characters < 0.5 || characters > 1000) return false;
        packing = PackingText{PackingMode::IdleGap, characters, 0};
        return true;
    }
    if (text.rfind("period:", 0) == 0) {
        // The text after "period:", at offset 7, must be a whole number from 1 to 10000; for
        // example, "period:20" gives FixedTick with a period of 20.
        const std::optional<uint32_t> period =
            ParseDecimalAs<uint32_t>(std::string_view(text).substr(7), 1, 10000);
        if (!period) return false;
        packing = PackingText{PackingMode::FixedTick, 0, *period};
        return true;
    }
    return false;
}

// Builds a validator that accepts only the keys of a name table.
template <typename Value>
CLI::Validator OneOf(const std::map<std::string, Value>& choices) {
    std::string names;
    // The names are joined in the map's key order, which is alphabetical; for example,
    // kTraceFormats lists as "pcapng|text".
    for (const auto& [name, value] : choices) names += (names.empty() ? "" : "|") + name;
    return CLI::Validator(
        [&choices, names](std::string& text) -> std::string {
            // The lambda keeps a reference to the table, and every call passes one of the
            // namespace-scope maps above, which outlive the validators.
            return choices.count(text) != 0 ? std::string()
                                            : "must be one of " + names + ": " + text;
        },
        names);
}

// Why the port name or the line settings can never be used; empty when
// they can. The same checks the opening makes, without a device.
Text LineRefusal(const HeadlessOptions& options) {
    // This check also covers the later *DevicePathForPort call in the MQTT step, which runs only
    // after LineRefusal has returned empty.
    if (!DevicePathForPort(options.port)) {
        return "--port: not a port name (COM1, COM2, ... or a device path such as "
               "/dev/ttyUSB0): " +
               options.port;
    }
    SerialLineState state;
    Text reason;
    // The settings are applied to a fresh SerialLineState, which is used only to hear whether
    // ApplyLineSettings accepts them; no device is touched.
    if (!ApplyLineSettings({options.baud, options.parityName, options.dataBits, options.stopBits},
                           state, reason)) {
        return "the line settings cannot be used: " + reason;
    }
    return Text();
}

// Why the TLS options cannot be used (empty: they can, and the context is
// loaded): given to a link that has no TLS, incomplete, or files that cannot
// be read, do not match, or a key that others may read. Checked before
// anything opens: a service with a wrong path fails at once.
Text ReadTls(HeadlessOptions& options) {
    const TlsSettings& tls = options.tls;
    const bool any = !tls.certFile.empty() || !tls.keyFile.empty() || !tls.caFile.empty() ||
                     !tls.peerName.empty();
    // When no TLS option is given, no context is loaded, tlsContext stays as it was, and the empty
    // result means "go on".
    if (!any) return {};
    const bool server =
        options.protocol == ProtocolTcpServer || options.protocol == ProtocolRfc2217Server;
    const bool mqtt = options.protocol == ProtocolMqtt;
    // Only udp fails this test, since every other protocol is a server, tcp-client or mqtt.
    if (!server && options.protocol != ProtocolTcpClient && !mqtt) {
        return "--tls-*: TLS is for the TCP links (tcp-server, tcp-client, rfc2217-server) and "
               "mqtt";
    }
    if (server && !tls.peerName.empty()) {
        return "--tls-name: a server checks its clients against --tls-ca, not a name";
    }
    // This is reached when some TLS option was given but IsOn still reports TLS off; the message
    // says which options turn it on.
    if (!tls.IsOn()) {
        return "--tls-name: TLS is on with --tls-ca (or --tls-cert and --tls-key)";
    }
    // The name is filled into a copy, so options.tls keeps exactly what the user gave.
    TlsSettings loaded = tls;
    if (mqtt && loaded.peerName.empty()) {
        // The library makes the sessions from the context, so the name the
        // broker must prove is the context's, and known now.
        if (options.remoteAddress.empty()) {
            return "--tls-ca: name the broker with --remote-ip or --tls-name: its certificate is "
                   "checked against it";
        }
        loaded.peerName = options.remoteAddress;
    }
    Text why;
    // The role follows the protocol: a server for tcp-server and rfc2217-server, a client for
    // tcp-client and mqtt. On failure, Load leaves the reason in why and tlsContext stays empty.
    options.tlsContext = TlsContext::Load(loaded, server ? TlsRole::Server : TlsRole::Client, &why);
    return options.tlsContext ? Text() : why;
}

}  // namespace

ParseOutcome ParseHeadlessOptions(int argc, const char* const* argv) {
    HeadlessOptions options;
    // The choices are held as words and mapped to values only after the parse, so help can show
    // the words as their defaults.
    std::string parity = "none", protocol = "udp";
    std::vector<std::string> captures;
    // The ports are read as unsigned so that WholeNumber can bound them to 0 to 65535; they are
    // narrowed to uint16_t only near the end.
    unsigned localPort = options.localPort, remotePort = options.remotePort;

    CLI::App app{"Relays bytes between one serial port and one network link, unchanged.",
                 "velmaro-headless"};
    app.set_version_flag("--version", std::string("velmaro-headless ") + kVersion);
    // Must be created before parse so that --config and its line reader are in place; afterwards
    // Locate uses the lines it recorded to point an error at the file.
    const ConfigFile config(app);
    app.add_option("--port", options.port, "COMn (opens /dev/ttyS{n-1}) or a device path")
        ->capture_default_str();
    app.add_option("--baud", options.baud, "Baud rate")
        ->capture_default_str()
        ->check(WholeNumber(1, UINT32_MAX));
    app.add_option("--data-bits", options.dataBits, "5|6|7|8")
        ->capture_default_str()
        ->check(CLI::IsMember({"5", "6", "7", "8"}));
    app.add_option("--stop-bits", options.stopBits, "1|1.5|2")
        ->capture_default_str()
        ->check(CLI::IsMember(std::vector<Text>(kStopBitsNames.begin(), kStopBitsNames.end())));
    app.add_option("--parity", parity, "none|odd|even|mark|space")
        ->capture_default_str()
        ->check(OneOf(kParityOptions));
    app.add_option("--protocol", protocol,
                   "udp|tcp-client|tcp-server|rfc2217-server (a TCP server whose client may "
                   "change the port's settings over Telnet)|mqtt (a client of the broker at "
                   "--remote-ip, default port 1883)")
        ->capture_default_str()
        ->check(OneOf(kProtocols));
    app.add_option("--local-ip", options.localAddress, "Local address (default: this machine's)")
        ->check(kDottedIPv4);
    app.add_option("--local-port", localPort, "Local port")
        ->capture_default_str()
        ->check(WholeNumber(0, 65535));
    app.add_option("--remote-ip", options.remoteAddress, "Target address (default: this machine's)")
        ->check(kDottedIPv4);
    app.add_option("--remote-port", remotePort, "Target port")
        ->capture_default_str()
        ->check(WholeNumber(0, 65535));
    app.add_option("--capture", captures,
                   "STREAM=FILE, STREAM one of serial-rx, net-tx, net-rx, serial-tx; repeatable")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                const size_t equals = text.find('=');
                if (equals == std::string::npos || equals + 1 == text.size())
                    return "expected STREAM=FILE: " + text;
                if (kStreams.count(text.substr(0, equals)) == 0)
                    return "unknown stream (serial-rx, net-tx, net-rx, serial-tx): " + text;
                return std::string();
            },
            "STREAM=FILE"));
    std::string traceFormat = "text";
    app.add_option("--trace", options.tracePath,
                   "Write what passed both ways, and what happened, to one timestamped file");
    app.add_option("--trace-format", traceFormat,
                   "text (readable, hexdump-like) or pcapng (Wireshark, link type USER0)")
        ->capture_default_str()
        ->check(OneOf(kTraceFormats));
    app.add_option("--trace-rotate", options.traceRotateMb,
                   "Start a new trace file past this many MB (the full one becomes FILE.1, ...)")
        ->check(WholeNumber(1, 1000000));
    app.add_option("--trace-keep", options.traceKeep,
                   "With --trace-rotate, how many earlier files are kept")
        ->capture_default_str()
        ->check(WholeNumber(1, 1000));
    app.add_option("--stats", options.statsSeconds,
                   "Print the four counts every N seconds (0: at exit)")
        ->capture_default_str()
        ->check(WholeNumber(0, 86400));
    // These three are held here and copied into options.clients only after the server-only checks
    // have passed.
    unsigned maxClients = 1;
    std::string whenFull = "wait";
    unsigned monitorPort = 0;
    app.add_option("--max-clients", maxClients,
                   "tcp-server, rfc2217-server: clients served at once (1 to 64); each has its "
                   "own send queue, and any of them can write to the device")
        ->capture_default_str()
        ->check(WholeNumber(1, ClientLimits::kMostClients));
    app.add_option("--when-full", whenFull,
                   "With --max-clients clients connected, one more: wait (in the backlog), "
                   "refuse (closed at once) or replace-oldest (the longest-connected is ended)")
        ->capture_default_str()
        ->check(OneOf(kWhenFull));
    app.add_option("--monitor-port", monitorPort,
                   "tcp-server, rfc2217-server: a second port on the local address whose "
                   "clients (up to 16) only receive the serial side's bytes")
        ->check(WholeNumber(0, 65535));
    std::vector<std::string> allow;
    app.add_option("--allow", allow,
                   "Only sources in A.B.C.D[/N] reach the serial port: a connection from "
                   "elsewhere is closed at once, a datagram dropped; repeatable")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                Text reason;
                return AllowList::ParseRange(text, &reason) ? std::string() : reason;
            },
            "A.B.C.D[/N]"));
    app.add_option("--tls-cert", options.tls.certFile,
                   "TLS on the TCP link with this certificate (PEM); a server needs it, a "
                   "tcp-client shows it to a server that asks");
    app.add_option("--tls-key", options.tls.keyFile,
                   "The certificate's private key (PEM), readable by its owner only");
    app.add_option("--tls-ca", options.tls.caFile,
                   "A server: clients must show a certificate signed by this authority. "
                   "tcp-client: TLS, and the server's certificate must be signed by it");
    app.add_option("--tls-name", options.tls.peerName,
                   "tcp-client, mqtt: the name (or address) the server's certificate must carry "
                   "(default: --remote-ip)");
    MqttOptionTexts mqtt;
    app.add_option("--mqtt-topic", mqtt.topicPrefix,
                   "mqtt: frames go to PREFIX/rx, messages on PREFIX/tx to the port, PREFIX/state "
                   "says online or offline (default velmaro/HOSTNAME/PORTNAME)");
    app.add_option("--mqtt-qos", mqtt.qos,
                   "mqtt: 1 (at least once; frames kept while the broker is away) or 0")
        ->capture_default_str()
        ->check(WholeNumber(0, 1));
    app.add_option("--mqtt-client-id", mqtt.clientId,
                   "mqtt: the id the broker keeps the session under (default "
                   "velmaro-HOSTNAME-PORTNAME)");
    app.add_option("--mqtt-user", mqtt.user, "mqtt: the user name given to the broker");
    app.add_option("--mqtt-password-file", mqtt.passwordFile,
                   "mqtt: a file, readable by its owner only, whose first line is the password");
    std::string packing = "gap";
    // The option is kept so that --flush-ms can exclude it; giving both options is a parse error.
    CLI::Option* packOption =
        app.add_option("--pack", packing,
                       "When serial bytes go to the network: gap[:CHARS] after the line is quiet "
                       "for CHARS character times (default 3.5), or period:MS on a fixed tick")
            ->capture_default_str()
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    PackingText read;
                    std::string refusal;
                    return ReadPackingText(text, read, refusal) ? std::string() : refusal;
                },
                "gap[:CHARS]|period:MS"));
    // Stores straight into flushMs; the packing mode is set to FixedTick after the parse.
    app.add_option("--flush-ms", options.flushMs, "Short for --pack period:MS")
        ->check(WholeNumber(1, 10000))
        ->excludes(packOption);
    app.add_option("--pack-max-ms", options.packMaxMs,
                   "Longest time bytes are held (default 260 character times, at least 20)")
        ->check(WholeNumber(1, 60000));
    app.add_flag("--wait", options.wait,
                 "Retry a serial port or link that cannot start yet (1 s doubling to 30 s) "
                 "instead of exiting");

    ParseOutcome outcome;
    try {
        // Any exception below leaves the options unfilled; help and version return their text with
        // the outcome's default exit code.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        outcome.output = app.help();
        return outcome;
    } catch (const CLI::CallForVersion&) {
        outcome.output = app.version() + "\n";
        return outcome;
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        // Newlines are flattened because the error is reported as one line and Locate matches the
        // message from its start.
        for (char& c : message) {
            if (c == '\n') c = ' ';  // one line
        }
        outcome.error = "velmaro-headless: " + config.Locate(message, argc, argv);
        // Exit code 2 marks an error in the options, used alike for CLI11's refusals and for each
        // cross-option check below.
        outcome.exitCode = 2;
        return outcome;
    }

    // The two options exclude each other, so exactly one path sets the packing. The default text
    // "gap" gives IdleGap; "period:MS" also copies its period into flushMs.
    if (app.count("--flush-ms") != 0) {
        options.packing = PackingMode::FixedTick;
    } else {
        PackingText read;
        std::string refusal;
        ReadPackingText(packing, read, refusal);
        options.packing = read.mode;
        options.gapCharacters = read.gapCharacters;
        if (read.mode == PackingMode::FixedTick) options.flushMs = read.periodMs;
    }
    // Each trace option that depends on --trace is refused on its own when no trace file is named;
    // the first one given is the one reported.
    for (const char* name : {"--trace-format", "--trace-rotate", "--trace-keep"}) {
        if (app.count(name) != 0 && options.tracePath.empty()) {
            outcome.error = std::string("velmaro-headless: ") + name + ": needs --trace FILE";
            outcome.exitCode = 2;
            return outcome;
        }
    }
    options.traceFormat = kTraceFormats.at(traceFormat);
    // Records argv joined with single spaces, including the program name in argv[0].
    for (int i = 0; i < argc; ++i) {
        if (i != 0) options.commandLine += ' ';
        options.commandLine += argv[i];
    }
    options.parityName = kParityOptions.at(parity);
    options.protocol = kProtocols.at(protocol);
    const bool server =
        options.protocol == ProtocolTcpServer || options.protocol == ProtocolRfc2217Server;
    // app.count reports only options that were given, so the defaults of these three never trip
    // the check on a non-server link.
    for (const char* name : {"--max-clients", "--when-full", "--monitor-port"}) {
        if (app.count(name) != 0 && !server) {
            outcome.error = std::string("velmaro-headless: ") + name +
                            ": only a server (tcp-server, rfc2217-server) takes clients";
            outcome.exitCode = 2;
            return outcome;
        }
    }
    for (const char* name : {"--mqtt-topic", "--mqtt-qos", "--mqtt-client-id", "--mqtt-user",
                             "--mqtt-password-file"}) {
        if (app.count(name) != 0 && options.protocol != ProtocolMqtt) {
            outcome.error = std::string("velmaro-headless: ") + name + ": only for --protocol mqtt";
            outcome.exitCode = 2;
            return outcome;
        }
    }
    for (const char* name : {"--local-ip", "--local-port"}) {
        if (app.count(name) != 0 && options.protocol == ProtocolMqtt) {
            outcome.error = std::string("velmaro-headless: ") + name +
                            ": an MQTT link only connects to its broker at --remote-ip";
            outcome.exitCode = 2;
            return outcome;
        }
    }
    // The broker's usual port, unless another is named.
    if (options.protocol == ProtocolMqtt && app.count("--remote-port") == 0) remotePort = 1883;
    // Both tcp-client and mqtt are refused, since only the servers and udp take sources from
    // elsewhere.
    if (!allow.empty() &&
        (options.protocol == ProtocolTcpClient || options.protocol == ProtocolMqtt)) {
        outcome.error =
            "velmaro-headless: --allow: a client only connects to its --remote-ip; the list "
            "is for servers and UDP";
        outcome.exitCode = 2;
        return outcome;
    }
    for (const std::string& range : allow) {
        Text reason;
        // Each range has already passed the same ParseRange in the --allow validator, so the
        // reason is not read here.
        options.allow.Add(*AllowList::ParseRange(range, &reason));
    }
    // Comes after the protocol is known, because ReadTls depends on it; on success
    // options.tlsContext holds the loaded context.
    if (const Text refusal = ReadTls(options); !refusal.empty()) {
        outcome.error = "velmaro-headless: " + refusal;
        outcome.exitCode = 2;
        return outcome;
    }
    // A monitor port of 0 skips this comparison, so for example --local-port 0 with --monitor-port
    // 0 is not refused.
    if (app.count("--monitor-port") != 0 && monitorPort != 0 && monitorPort == localPort) {
        outcome.error = "velmaro-headless: --monitor-port: must differ from --local-port (" +
                        std::to_string(localPort) + ")";
        outcome.exitCode = 2;
        return outcome;
    }
    options.clients.maxClients = static_cast<int32_t>(maxClients);
    options.clients.whenFull = kWhenFull.at(whenFull);
    // -1 stands for no --monitor-port given; an explicit 0 is kept as 0.
    options.clients.monitorPort =
        app.count("--monitor-port") != 0 ? static_cast<int32_t>(monitorPort) : -1;
    // Both values were bounded to 65535 by their validators (the MQTT default is 1883), so the
    // narrowing keeps them whole.
    options.localPort = static_cast<uint16_t>(localPort);
    options.remotePort = static_cast<uint16_t>(remotePort);
    // Each value is split at its first "="; the validator guaranteed that an "=" and a known
    // stream are present. For example, "net-rx=a=b" writes net-rx to the file "a=b".
    for (const std::string& capture : captures) {
        const size_t equals = capture.find('=');
        options.captures.push_back(
            {kStreams.at(capture.substr(0, equals)), capture.substr(equals + 1)});
    }
    // Settings no port can ever take are a mistake in the options, not a
    // port that is not there yet: refused now, before anything opens, so a
    // service with a typo fails instead of retrying for ever.
    const Text refusal = LineRefusal(options);
    // Port and line problems are reported only after all the option checks above have passed.
    if (!refusal.empty()) {
        outcome.error = "velmaro-headless: " + refusal;
        outcome.exitCode = 2;
        return outcome;
    }
    if (options.protocol == ProtocolMqtt) {
        const Text mqttRefusal =
            ReadMqttOptions(mqtt, *DevicePathForPort(options.port), &options.mqtt);
        if (!mqttRefusal.empty()) {
            outcome.error = "velmaro-headless: " + mqttRefusal;
            outcome.exitCode = 2;
            return outcome;
        }
        // The MQTT link gets the same context that ReadTls loaded, with the broker's name already
        // set into it.
        options.mqtt.tls = options.tlsContext;
    }
    // Reached only when every check has passed; this is the one outcome that carries options.
    outcome.options = options;
    return outcome;
}

}  // namespace velmaro
