/*
 * Checks ParseHeadlessOptions end to end. Each test builds an argument list with a program name in
 * front and parses it. It then checks either the filled HeadlessOptions or, for refused input, the
 * exit code and a one-line error that names what was wrong. Config files are written into a
 * TempFolder and passed with --config, and command-line values override them. A bad file line is
 * reported with the file's path and line number. Two parameterised tables, BadOptions and
 * BadConfig, hold the refused cases. The installed example configs are parsed both as shipped and
 * with their commented-out options switched on.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "TempFolder.h"
#include "TestCertificates.h"
#include "app/headless/HeadlessOptions.h"
#include "support/Version.h"
#include "transport/NetSocket.h"

using namespace velmaro;
using velmaro::test::TempFolder;

namespace {

// Prepends a program name so the parser gets an argv shaped like main's, with the options starting
// at the second element. The vector is taken by value, so the insert changes only this copy, and
// args.data() stays valid for the whole call. An empty list becomes just the program name, which
// yields every default.
ParseOutcome Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "velmaro-headless");
    return ParseHeadlessOptions(static_cast<int>(args.size()), args.data());
}

// One refused command line. name becomes the gtest case name through the instantiation's name
// generator and PrintTo. args holds the options without the program name. mentions is a substring
// the error must contain.
struct BadCase {
    const char* name;
    std::vector<const char*> args;
    const char* mentions;  // the error line names what was wrong
};
// Prints only the row name, so a failing case is shown by name and not as gtest's byte dump of the
// struct.
void PrintTo(const BadCase& row, std::ostream* out) { *out << row.name; }
class BadOptions : public testing::TestWithParam<BadCase> {};

// Always writes to bridge.conf in the given folder and returns its path, so a second call in the
// same folder overwrites the first. The temporary ofstream is destroyed at the end of the
// statement, which flushes and closes the file before the parser opens it.
std::string WriteFile(const TempFolder& folder, const std::string& text) {
    const std::string path = folder.Path("bridge.conf");
    std::ofstream(path) << text;
    return path;
}

// A text of nullptr means no file is written, and the parser is pointed at a path that was never
// created.
struct BadConfigCase {
    const char* name;
    const char* text;
    const char* mentions;  // besides the file and the line
    int line;              // 0: the file as a whole
};
void PrintTo(const BadConfigCase& row, std::ostream* out) { *out << row.name; }
class BadConfig : public testing::TestWithParam<BadConfigCase> {};

}  // namespace

// Parsing no options must give the desktop form's starting settings. These are the baseline the
// other tests change one at a time, for example IdleGap packing with gapCharacters 0 and flushMs
// 200.
TEST(HeadlessOptions, DefaultsAreTheDesktopFormsDefaults) {
    const ParseOutcome outcome = Parse({});
    // Streaming outcome.error into the assertion shows the parser's own reason if the defaults are
    // ever refused.
    ASSERT_TRUE(outcome.options.has_value()) << outcome.error;
    const HeadlessOptions& o = *outcome.options;
    EXPECT_EQ(o.port, "COM1");
    EXPECT_EQ(o.baud, "115200");
    EXPECT_EQ(o.dataBits, "8");
    EXPECT_EQ(o.stopBits, "1");
    EXPECT_EQ(o.parityName, "无");
    EXPECT_EQ(o.protocol, ProtocolUdp);
    EXPECT_EQ(o.localAddress, "");
    EXPECT_EQ(o.localPort, 3000);
    EXPECT_EQ(o.remoteAddress, "");
    EXPECT_EQ(o.remotePort, 3500);
    EXPECT_TRUE(o.captures.empty());
    EXPECT_EQ(o.statsSeconds, 0u);
    EXPECT_EQ(o.packing, PackingMode::IdleGap);
    EXPECT_EQ(o.gapCharacters, 0.0);
    EXPECT_EQ(o.flushMs, 200u);
    EXPECT_EQ(o.packMaxMs, 0u);
}

// Each row is one packing command line and the four fields it must yield. --pack gap without a
// number keeps gapCharacters at 0, like the default. --flush-ms alone switches to FixedTick with
// that period, 7 ms in the last row. --pack-max-ms is kept beside either mode, up to 60000 here
// and refused at 60001 in BadOptions.
TEST(HeadlessOptions, PackingChoices) {
    const struct {
        std::vector<const char*> args;
        PackingMode mode;
        double gapCharacters;
        uint32_t flushMs;
        uint32_t packMaxMs;
    } rows[] = {
        {{"--pack", "gap"}, PackingMode::IdleGap, 0, 200, 0},
        {{"--pack", "gap:3.5"}, PackingMode::IdleGap, 3.5, 200, 0},
        {{"--pack", "gap:12", "--pack-max-ms", "40"}, PackingMode::IdleGap, 12, 200, 40},
        {{"--pack", "gap:0.5"}, PackingMode::IdleGap, 0.5, 200, 0},
        {{"--pack", "period:50"}, PackingMode::FixedTick, 0, 50, 0},
        {{"--pack", "period:200", "--pack-max-ms", "60000"}, PackingMode::FixedTick, 0, 200, 60000},
        {{"--flush-ms", "7"}, PackingMode::FixedTick, 0, 7, 0},
    };
    // Every row has at least two arguments, so row.args[1], the --pack or --flush-ms value, can
    // label each failure.
    for (const auto& row : rows) {
        const ParseOutcome outcome = Parse(row.args);
        ASSERT_TRUE(outcome.options.has_value()) << row.args[1] << ": " << outcome.error;
        EXPECT_EQ(outcome.options->packing, row.mode) << row.args[1];
        EXPECT_EQ(outcome.options->gapCharacters, row.gapCharacters) << row.args[1];
        EXPECT_EQ(outcome.options->flushMs, row.flushMs) << row.args[1];
        EXPECT_EQ(outcome.options->packMaxMs, row.packMaxMs) << row.args[1];
    }
}

// Sets every option in one command line, with values at the edges of what is accepted: local port
// 0, remote port 65535, 5 data bits with 1.5 stop bits.
TEST(HeadlessOptions, EveryOptionIsTaken) {
    const ParseOutcome outcome =
        Parse({"--port",     "/dev/ttyUSB0",         "--baud",     "204800",         "--data-bits",
               "5",          "--stop-bits",          "1.5",        "--parity",       "odd",
               "--protocol", "tcp-server",           "--local-ip", "127.0.0.1",      "--local-port",
               "0",          "--remote-ip",          "10.1.2.3",   "--remote-port",  "65535",
               "--capture",  "serial-rx=/tmp/a.dat", "--capture",  "net-tx=b=c.dat", "--stats",
               "5",          "--flush-ms",           "1"});
    ASSERT_TRUE(outcome.options.has_value()) << outcome.error;
    const HeadlessOptions& o = *outcome.options;
    EXPECT_EQ(o.port, "/dev/ttyUSB0");
    EXPECT_EQ(o.baud, "204800");
    EXPECT_EQ(o.dataBits, "5");
    EXPECT_EQ(o.stopBits, "1.5");
    // The option word odd is stored as the device-side parity name string, not as the word itself.
    EXPECT_EQ(o.parityName, "奇校验");
    EXPECT_EQ(o.protocol, ProtocolTcpServer);
    EXPECT_EQ(o.localAddress, "127.0.0.1");
    EXPECT_EQ(o.localPort, 0);
    EXPECT_EQ(o.remoteAddress, "10.1.2.3");
    EXPECT_EQ(o.remotePort, 65535);
    ASSERT_EQ(o.captures.size(), 2u);
    EXPECT_EQ(o.captures[0].stream, StreamId::SerialRx);
    EXPECT_EQ(o.captures[0].path, "/tmp/a.dat");
    EXPECT_EQ(o.captures[1].stream, StreamId::NetTx);
    // Only the first = splits stream from path, so net-tx=b=c.dat keeps b=c.dat as the file name.
    EXPECT_EQ(o.captures[1].path, "b=c.dat");
    EXPECT_EQ(o.statsSeconds, 5u);
    // No --pack was given, so --flush-ms alone selected FixedTick, as in PackingChoices.
    EXPECT_EQ(o.packing, PackingMode::FixedTick);
    EXPECT_EQ(o.flushMs, 1u);
}

TEST(HeadlessOptions, ServerClientLimits) {
    // With no client options, a server serves one client, waits when full and has no monitor port,
    // shown as -1. options is dereferenced without a check, so this line relies on tcp-server
    // alone being accepted.
    const ClientLimits none = Parse({"--protocol", "tcp-server"}).options->clients;
    EXPECT_EQ(none.maxClients, 1);
    EXPECT_EQ(none.whenFull, WhenFull::Wait);
    EXPECT_EQ(none.monitorPort, -1);
    EXPECT_FALSE(none.ServesSeveral());
    struct Row {
        std::vector<const char*> args;
        ClientLimits expected;
    };
    // Each row sets some of max-clients, when-full and monitor-port and expects the rest at their
    // defaults. Monitor port 0 is kept as 0, distinct from the -1 that means none.
    const std::vector<Row> rows = {
        {{"--max-clients", "64"}, {64, WhenFull::Wait, -1}},
        {{"--max-clients", "2", "--when-full", "refuse"}, {2, WhenFull::Refuse, -1}},
        {{"--when-full", "replace-oldest", "--monitor-port", "4002"},
         {1, WhenFull::ReplaceOldest, 4002}},
        {{"--monitor-port", "0"}, {1, WhenFull::Wait, 0}},
    };
    for (const Row& row : rows) {
        // The same limits must parse for both server kinds, so each row runs twice, with
        // --protocol placed before the row's options.
        for (const char* protocol : {"tcp-server", "rfc2217-server"}) {
            std::vector<const char*> args = {"--protocol", protocol};
            args.insert(args.end(), row.args.begin(), row.args.end());
            const ParseOutcome outcome = Parse(args);
            ASSERT_TRUE(outcome.options.has_value()) << outcome.error;
            const ClientLimits& got = outcome.options->clients;
            EXPECT_EQ(got.maxClients, row.expected.maxClients) << row.args[0];
            EXPECT_EQ(got.whenFull, row.expected.whenFull) << row.args[0];
            EXPECT_EQ(got.monitorPort, row.expected.monitorPort) << row.args[0];
        }
    }
}

// The MQTT defaults are derived from this host's name and the serial device's last path part. For
// /dev/ttyUSB3 on host h, the topic prefix is velmaro/h/ttyUSB3, the client id is
// velmaro-h-ttyUSB3, and the broker port defaults to 1883.
TEST(HeadlessOptions, MqttDefaultsComeFromTheHostAndThePort) {
    char host[256] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte, so the name stays
    // terminated even if gethostname truncates it.
    gethostname(host, sizeof host - 1);
    const ParseOutcome outcome =
        Parse({"--protocol", "mqtt", "--port", "/dev/ttyUSB3", "--remote-ip", "10.0.0.9"});
    ASSERT_TRUE(outcome.options.has_value()) << outcome.error;
    const HeadlessOptions& options = *outcome.options;
    EXPECT_EQ(options.remotePort, 1883);
    EXPECT_EQ(options.mqtt.topicPrefix, std::string("velmaro/") + host + "/ttyUSB3");
    EXPECT_EQ(options.mqtt.clientId, std::string("velmaro-") + host + "-ttyUSB3");
    EXPECT_EQ(options.mqtt.qos, 1);
    EXPECT_TRUE(options.mqtt.user.empty());
    // COM1 is /dev/ttyS0: the device's name, as the port is known on this host.
    const ParseOutcome com = Parse({"--protocol", "mqtt", "--port", "COM1", "--remote-port", "8883",
                                    "--mqtt-qos", "0", "--mqtt-topic", "plant/a"});
    // Explicit --remote-port, --mqtt-topic and --mqtt-qos replace the derived values, while
    // clientId is still derived.
    ASSERT_TRUE(com.options.has_value()) << com.error;
    EXPECT_EQ(com.options->remotePort, 8883);
    EXPECT_EQ(com.options->mqtt.topicPrefix, "plant/a");
    EXPECT_EQ(com.options->mqtt.clientId, std::string("velmaro-") + host + "-ttyS0");
    EXPECT_EQ(com.options->mqtt.qos, 0);
}

// The macro names the installed MQTT example's path, and the expected values are the ones written
// in that file.
TEST(HeadlessOptions, TheInstalledMqttExampleParses) {
    const ParseOutcome outcome = Parse({"--config", VELMARO_EXAMPLE_MQTT_CONF});
    ASSERT_TRUE(outcome.options.has_value()) << outcome.error;
    EXPECT_EQ(outcome.options->protocol, ProtocolMqtt);
    EXPECT_EQ(outcome.options->remoteAddress, "192.0.2.30");
    EXPECT_EQ(outcome.options->remotePort, 1883);
    EXPECT_EQ(outcome.options->mqtt.topicPrefix, "plant/boiler-3");
    EXPECT_EQ(outcome.options->mqtt.qos, 1);
}

// Each lowercase protocol word maps to its link constant. ProtocolCapitals in BadOptions shows
// that UDP in capitals is refused.
TEST(HeadlessOptions, ProtocolNamesMapToTheLinkKinds) {
    const std::vector<std::pair<const char*, int32_t>> kinds = {
        {"udp", ProtocolUdp},
        {"tcp-client", ProtocolTcpClient},
        {"tcp-server", ProtocolTcpServer},
        {"rfc2217-server", ProtocolRfc2217Server},
        {"mqtt", ProtocolMqtt}};
    for (const auto& [name, kind] : kinds) {
        const ParseOutcome outcome = Parse({"--protocol", name});
        ASSERT_TRUE(outcome.options.has_value()) << name << ": " << outcome.error;
        EXPECT_EQ(outcome.options->protocol, kind) << name;
    }
}

// The file sets every option, and the command line sets baud again. The file also shows what the
// reader accepts: comment lines, blank lines, spaces around = and around the whole line, and a #
// comment after a value.
TEST(HeadlessOptions, ConfigFileGivesEveryOptionAndTheCommandLineWins) {
    TempFolder folder;
    const std::string path = WriteFile(folder,
                                       "# a bridge\n"
                                       "\n"
                                       "port = /dev/serial/by-id/usb-x\n"
                                       "  baud=204800  \n"
                                       "data-bits = 7\n"
                                       "stop-bits = 2\n"
                                       "parity = even\n"
                                       "protocol = tcp-server\n"
                                       "local-ip = 127.0.0.1\n"
                                       "local-port = 4001   # after a value: a comment\n"
                                       "remote-ip = 127.0.0.2\n"
                                       "remote-port = 4002\n"
                                       "capture = serial-rx=/tmp/a.dat\n"
                                       "capture = net-rx=b.dat\n"
                                       "stats = 60\n"
                                       "flush-ms = 50\n"
                                       "wait = true\n"
                                       "max-clients = 4\n"
                                       "when-full = replace-oldest\n"
                                       "monitor-port = 4003\n"
                                       "allow = 127.0.0.1\n"
                                       "allow = 10.0.0.0/8\n"
                                       "trace = bridge.pcapng\n"
                                       "trace-format = pcapng\n"
                                       "trace-rotate = 50\n"
                                       "trace-keep = 3\n");
    // --baud on the command line replaces the file's 204800. Giving --baud twice on the command
    // line is refused (OptionTwice), so a file value and a command-line value do not count as
    // repeats of each other.
    const ParseOutcome outcome = Parse({"--config", path.c_str(), "--baud", "9600"});
    ASSERT_TRUE(outcome.options.has_value()) << outcome.error;
    const HeadlessOptions& o = *outcome.options;
    EXPECT_EQ(o.port, "/dev/serial/by-id/usb-x");
    EXPECT_EQ(o.baud, "9600");
    EXPECT_EQ(o.dataBits, "7");
    EXPECT_EQ(o.stopBits, "2");
    EXPECT_EQ(o.parityName, "偶校验");
    EXPECT_EQ(o.protocol, ProtocolTcpServer);
    EXPECT_EQ(o.localAddress, "127.0.0.1");
    // 4001 was read from a line with a trailing # comment and extra spaces, both dropped.
    EXPECT_EQ(o.localPort, 4001);
    EXPECT_EQ(o.clients.maxClients, 4);
    EXPECT_EQ(o.clients.whenFull, WhenFull::ReplaceOldest);
    EXPECT_EQ(o.clients.monitorPort, 4003);
    // The two allow lines, one address and one prefix range, build the list. The first two checks
    // fall inside an entry and the third matches neither. in_addr holds network byte order, hence
    // htonl on the host-order constants.
    EXPECT_TRUE(o.allow.Allows(in_addr{htonl(0x0A010203)}));
    EXPECT_TRUE(o.allow.Allows(in_addr{htonl(0x7F000001)}));
    EXPECT_FALSE(o.allow.Allows(in_addr{htonl(0x7F000002)}));
    EXPECT_EQ(o.tracePath, "bridge.pcapng");
    EXPECT_EQ(o.traceFormat, TraceFormat::Pcapng);
    EXPECT_EQ(o.traceRotateMb, 50u);
    EXPECT_EQ(o.traceKeep, 3u);
    EXPECT_EQ(o.remoteAddress, "127.0.0.2");
    EXPECT_EQ(o.remotePort, 4002);
    ASSERT_EQ(o.captures.size(), 2u);
    EXPECT_EQ(o.captures[0].stream, StreamId::SerialRx);
    EXPECT_EQ(o.captures[0].path, "/tmp/a.dat");
    EXPECT_EQ(o.captures[1].stream, StreamId::NetRx);
    EXPECT_EQ(o.captures[1].path, "b.dat");
    EXPECT_EQ(o.statsSeconds, 60u);
    EXPECT_EQ(o.flushMs, 50u);
    EXPECT_TRUE(o.wait);
    // wait defaults to false, and the bare --wait flag sets it. In a file the same option needs an
    // explicit value, as the NoEquals row in BadConfig shows.
    EXPECT_FALSE(Parse({}).options->wait);
    EXPECT_TRUE(Parse({"--wait"}).options->wait);
}

// The example the package installs is what the service reads: it must parse
// as it stands, and with each commented-out option switched on.
TEST(HeadlessOptions, TheInstalledExampleConfigParses) {
    // The example's text is rewritten below. An empty result means the file was missing or unread,
    // so the test stops here.
    const std::string example = velmaro::test::ReadWholeFile(VELMARO_EXAMPLE_CONF);
    ASSERT_FALSE(example.empty());
    const ParseOutcome outcome = Parse({"--config", VELMARO_EXAMPLE_CONF});
    ASSERT_TRUE(outcome.options.has_value()) << outcome.error;
    EXPECT_EQ(outcome.options->port, "/dev/ttyUSB0");
    EXPECT_EQ(outcome.options->protocol, ProtocolTcpServer);
    EXPECT_EQ(outcome.options->localAddress, "127.0.0.1");
    EXPECT_EQ(outcome.options->localPort, 4001);

    // Generated certificates stand in for the example's credential paths, so the TLS options can
    // be switched on with files that exist.
    TempFolder folder;
    velmaro::test::TestCertificates files(folder);
    ASSERT_TRUE(files.Made());
    std::string uncommented;
    std::istringstream lines(example);
    for (std::string line; std::getline(lines, line);) {
        // "# name = value", not prose that quotes the form.
        const size_t equals = line.find(" = ");
        // A line counts as a commented-out option only if it starts with '# ', contains ' = ', and
        // everything from index 2 up to that ' = ' is lowercase letters or dashes. For '# stats =
        // 60', find_first_not_of stops at index 7, exactly where ' = ' begins.
        const bool option = line.rfind("# ", 0) == 0 && equals != std::string::npos &&
                            line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", 2) == equals;
        // Removing the two leading characters turns '# stats = 60' into 'stats = 60'. Prose lines
        // stay comments.
        if (option) line.erase(0, 2);
        // The example's TLS files are a service's credentials: here, the
        // test's own. Its server takes no name to check (a client's option).
        if (line.rfind("tls-name", 0) == 0) continue;
        // Any line that names one of the three credential files keeps its text up to the
        // credential directory, then gets the generated file's path. For example, 'tls-cert = '
        // followed by the directory and bridge.pem becomes 'tls-cert = ' followed by the test's
        // server certificate.
        for (const auto& [name, file] :
             {std::pair{"bridge.pem", files.ServerCert()},
              std::pair{"bridge.key", files.ServerKey()}, std::pair{"ca.pem", files.Ca()}}) {
            // The directory exactly as the example writes it, matched literally, @NAME placeholder
            // included.
            const std::string credential = "/run/credentials/velmaro-headless@NAME.service/";
            if (line.find(credential + name) != std::string::npos) {
                line = line.substr(0, line.find(credential)) + file;
            }
        }
        uncommented += line + "\n";
    }
    // Written as bridge.conf in the same folder as the generated certificates.
    const std::string path = WriteFile(folder, uncommented);
    const ParseOutcome all = Parse({"--config", path.c_str()});
    // On failure the whole rewritten file is printed, so the line the parser refused can be found.
    ASSERT_TRUE(all.options.has_value()) << all.error << "\n" << uncommented;
    // The remote port equals the default seen in DefaultsAreTheDesktopFormsDefaults.
    EXPECT_EQ(all.options->remotePort, 3500);
    EXPECT_EQ(all.options->statsSeconds, 60u);
    EXPECT_EQ(all.options->captures.size(), 1u);
    // Switching on the TLS options built a context. With a CA given to a server, that context
    // checks client certificates.
    ASSERT_TRUE(all.options->tlsContext);
    EXPECT_TRUE(all.options->tlsContext->ChecksClients());
}

// Every refused file must give no options, exit status 2, and a single line that contains the
// file's path. Rows with a nonzero line also need ' line N: ', and every row needs its mentions
// text.
TEST_P(BadConfig, RefusedWithTheFileAndLineAndStatusTwo) {
    const BadConfigCase& c = GetParam();
    TempFolder folder;
    // For a nullptr text, absent.conf is never created, so the Missing row checks a file that
    // cannot be opened.
    const std::string path =
        c.text != nullptr ? WriteFile(folder, c.text) : folder.Path("absent.conf");
    const ParseOutcome outcome = Parse({"--config", path.c_str()});
    EXPECT_FALSE(outcome.options.has_value());
    EXPECT_EQ(outcome.exitCode, 2);
    // One line: find('\n') must return npos.
    EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << outcome.error;
    EXPECT_NE(outcome.error.find(path), std::string::npos) << outcome.error;
    if (c.line != 0) {
        EXPECT_NE(outcome.error.find(" line " + std::to_string(c.line) + ": "), std::string::npos)
            << outcome.error;
    }
    EXPECT_NE(outcome.error.find(c.mentions), std::string::npos) << outcome.error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadConfig,
    testing::Values(
        BadConfigCase{"Missing", nullptr, "absent.conf", 0},
        BadConfigCase{"UnknownOption", "port = /dev/ttyS0\ncolour = red\n", "colour", 2},
        BadConfigCase{"BadValue", "# x\n\nbaud = fast\n", "fast", 3},
        BadConfigCase{"BadValueAfterGoodOnes", "port = /dev/x\nbaud = 9600\nlocal-port = 65536\n",
                      "65536", 3},
        BadConfigCase{"NoEquals", "port = /dev/ttyS0\nwait\n", "wait", 2},
        BadConfigCase{"ShortLineWithoutEquals", "x\n", "x", 1},
        BadConfigCase{"EmptyName", " = 5\n", "= 5", 1},
        BadConfigCase{"Section", "[bridge]\nport = /dev/ttyS0\n", "[bridge]", 1},
        BadConfigCase{"GivenTwice", "baud = 9600\nport = /dev/x\nbaud = 19200\n", "line 1", 3},
        BadConfigCase{"ConfigInsideConfig", "config = other.conf\n", "config", 1},
        BadConfigCase{"DashedName", "--baud = 9600\n", "--baud", 1}),
    [](const testing::TestParamInfo<BadConfigCase>& row) { return row.param.name; });

// A bad command-line value must not be reported as a file line, even when --config is given. The
// error names fast but contains no 'line'.
TEST(HeadlessOptions, ABadCommandLineOptionIsNotBlamedOnTheConfigFile) {
    TempFolder folder;
    const std::string path = WriteFile(folder, "baud = 9600\n");
    const ParseOutcome outcome = Parse({"--config", path.c_str(), "--baud", "fast"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_NE(outcome.error.find("fast"), std::string::npos) << outcome.error;
    EXPECT_EQ(outcome.error.find("line"), std::string::npos) << outcome.error;
}

// Each lowercase parity word maps to the device-side name string listed beside it.
TEST(HeadlessOptions, ParityNamesMapToTheDevicesNames) {
    const std::vector<std::pair<const char*, const char*>> names = {
        {"none", "无"}, {"odd", "奇校验"}, {"even", "偶校验"}, {"mark", "标记"}, {"space", "空格"}};
    for (const auto& [option, name] : names) {
        const ParseOutcome outcome = Parse({"--parity", option});
        ASSERT_TRUE(outcome.options.has_value()) << option;
        EXPECT_EQ(outcome.options->parityName, name);
    }
}

// Help and version are not errors: they give no options, exit 0, and put their text in output
// rather than error. The version text is the program name, kVersion and a single newline.
TEST(HeadlessOptions, HelpAndVersionExitZeroWithText) {
    const ParseOutcome help = Parse({"--help"});
    EXPECT_FALSE(help.options.has_value());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("--remote-port"), std::string::npos);
    const ParseOutcome version = Parse({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, std::string("velmaro-headless ") + kVersion + "\n");
}

// Every refused command line must give no options, exit 2, and one line under 160 characters that
// contains its row's mentions text.
TEST_P(BadOptions, RefusedWithOneLineAndStatusTwo) {
    const BadCase& c = GetParam();
    const ParseOutcome outcome = Parse(c.args);
    EXPECT_FALSE(outcome.options.has_value());
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << outcome.error;
    // Short enough to read at a glance, not a dump of the parser's limits.
    EXPECT_LT(outcome.error.size(), 160u) << outcome.error;
    EXPECT_NE(outcome.error.find(c.mentions), std::string::npos) << outcome.error;
}

// Where mentions is the option name rather than the value, as for empty or padded values, the test
// only requires that the option be named. Many rows test combinations: 1.5 stop bits with the
// default 8 data bits, server-only options on a client or UDP, TLS and MQTT options on the wrong
// link, trace settings without --trace, and --pack with --flush-ms. Edge values show the limits:
// 65536, 86401, 10001 and 60001 are refused, and max-clients must be 1 to 64.
INSTANTIATE_TEST_SUITE_P(
    Table, BadOptions,
    testing::Values(
        BadCase{"UnknownOption", {"--colour", "red"}, "--colour"},
        BadCase{"PortLetters", {"--local-port", "abc"}, "abc"},
        BadCase{"PortEmpty", {"--local-port", ""}, "local-port"},
        BadCase{"PortNegative", {"--remote-port", "-1"}, "remote-port"},
        BadCase{"Port65536", {"--local-port", "65536"}, "65536"},
        BadCase{"PortHuge", {"--remote-port", "99999999999"}, "99999999999"},
        BadCase{"AddressNotDotted", {"--remote-ip", "localhost"}, "localhost"},
        BadCase{"AddressPartTooBig", {"--local-ip", "1.2.3.256"}, "1.2.3.256"},
        BadCase{"AddressThreeParts", {"--local-ip", "1.2.3"}, "1.2.3"},
        BadCase{"UnknownParity", {"--parity", "sometimes"}, "sometimes"},
        BadCase{"UnknownProtocol", {"--protocol", "sctp"}, "sctp"},
        BadCase{"DataBitsNine", {"--data-bits", "9"}, "9"},
        BadCase{"StopBitsThree", {"--stop-bits", "3"}, "3"},
        BadCase{"BaudLetters", {"--baud", "fast"}, "fast"},
        BadCase{"BaudZero", {"--baud", "0"}, "baud"},
        BadCase{"CaptureNoFile", {"--capture", "net-rx"}, "net-rx"},
        BadCase{"CaptureUnknownStream", {"--capture", "everything=/tmp/x"}, "everything"},
        BadCase{"FlushZero", {"--flush-ms", "0"}, "flush-ms"},
        BadCase{"StrayArgument", {"extra"}, "extra"},
        // Each port option with each kind of bad number; hexadecimal and
        // padded numbers are letters too, not a port.
        BadCase{"LocalPortNegative", {"--local-port", "-1"}, "-1"},
        BadCase{"LocalPortHuge", {"--local-port", "99999999999"}, "99999999999"},
        BadCase{"LocalPortHexadecimal", {"--local-port", "0x50"}, "0x50"},
        BadCase{"LocalPortPadded", {"--local-port", " 80"}, " 80"},
        BadCase{"LocalPortFraction", {"--local-port", "8.5"}, "8.5"},
        BadCase{"RemotePortLetters", {"--remote-port", "http"}, "http"},
        BadCase{"RemotePortEmpty", {"--remote-port", ""}, "remote-port"},
        BadCase{"RemotePort65536", {"--remote-port", "65536"}, "0 to 65535"},
        BadCase{"RemotePortTwentyDigits", {"--remote-port", "18446744073709551617"}, "remote-port"},
        BadCase{"LocalAddressEmpty", {"--local-ip", ""}, "local-ip"},
        BadCase{"RemoteAddressFiveParts", {"--remote-ip", "1.2.3.4.5"}, "1.2.3.4.5"},
        BadCase{"RemoteAddressTrailingDot", {"--remote-ip", "1.2.3.4."}, "1.2.3.4."},
        BadCase{"LocalAddressHexadecimal", {"--local-ip", "0x7f.0.0.1"}, "0x7f.0.0.1"},
        BadCase{"LocalAddressPadded", {"--local-ip", " 127.0.0.1"}, "local-ip"},
        BadCase{"LocalAddressNegative", {"--local-ip", "-1.2.3.4"}, "-1.2.3.4"},
        BadCase{"BaudEmpty", {"--baud", ""}, "baud"},
        BadCase{"BaudNegative", {"--baud", "-9600"}, "-9600"},
        BadCase{"BaudWithUnit", {"--baud", "9600bd"}, "9600bd"},
        BadCase{"BaudBeyondTheLargestWord", {"--baud", "4294967296"}, "4294967296"},
        // Settings no port can ever take: a mistake in the options, refused
        // before anything opens (a service with --wait would retry them for ever).
        BadCase{"PortNumberZero", {"--port", "COM0"}, "COM0"},
        BadCase{"PortNeitherComNorPath", {"--port", "ttyUSB0"}, "ttyUSB0"},
        BadCase{"OneAndAHalfStopBitsWithEightDataBits", {"--stop-bits", "1.5"}, "1.5 stop bits"},
        BadCase{"TwoStopBitsWithFiveDataBits",
                {"--data-bits", "5", "--stop-bits", "2", "--wait"},
                "2 stop bits"},
        BadCase{"DataBitsEmpty", {"--data-bits", ""}, "data-bits"},
        BadCase{"DataBitsFour", {"--data-bits", "4"}, "data-bits"},
        BadCase{"StopBitsComma", {"--stop-bits", "1,5"}, "1,5"},
        BadCase{"StopBitsEmpty", {"--stop-bits", ""}, "stop-bits"},
        BadCase{"ParityEmpty", {"--parity", ""}, "parity"},
        BadCase{"ParityCapitals", {"--parity", "NONE"}, "NONE"},
        BadCase{"ProtocolCapitals", {"--protocol", "UDP"}, "UDP"},
        BadCase{"AllowNotARange", {"--allow", "10.0.0.0/33"}, "0 to 32"},
        BadCase{"AllowAName", {"--allow", "localhost"}, "localhost"},
        BadCase{"AllowForAClient",
                {"--protocol", "tcp-client", "--allow", "127.0.0.1"},
                "only connects to its --remote-ip"},
        BadCase{"MqttOptionForAnotherLink",
                {"--protocol", "tcp-client", "--mqtt-topic", "a/b"},
                "only for --protocol mqtt"},
        BadCase{"MqttLocalPort", {"--protocol", "mqtt", "--local-port", "5"}, "--local-port"},
        BadCase{
            "MqttTopicWildcard", {"--protocol", "mqtt", "--mqtt-topic", "site/+/x"}, "wildcard"},
        BadCase{
            "MqttTopicTrailingSlash", {"--protocol", "mqtt", "--mqtt-topic", "a/"}, "end with /"},
        BadCase{"MqttTopicEmpty", {"--protocol", "mqtt", "--mqtt-topic", ""}, "mqtt-topic"},
        BadCase{"MqttQosTwo", {"--protocol", "mqtt", "--mqtt-qos", "2"}, "mqtt-qos"},
        BadCase{
            "MqttPasswordFileMissing",
            {"--protocol", "mqtt", "--mqtt-user", "u", "--mqtt-password-file", "/nonexistent/pw"},
            "/nonexistent/pw"},
        BadCase{"MqttTlsWithoutABrokerName",
                {"--protocol", "mqtt", "--tls-ca", "/etc/ssl/certs/ca-certificates.crt"},
                "--tls-name"},
        BadCase{"TraceFormatWithoutTrace", {"--trace-format", "pcapng"}, "needs --trace FILE"},
        BadCase{"TraceFormatUnknown", {"--trace", "t", "--trace-format", "csv"}, "csv"},
        BadCase{"TraceRotateZero", {"--trace", "t", "--trace-rotate", "0"}, "trace-rotate"},
        BadCase{"TraceKeepWithoutTrace", {"--trace-keep", "3"}, "needs --trace FILE"},
        BadCase{"TlsOverUdp", {"--tls-ca", "/etc/velmaro/ca.pem"}, "TLS is for the TCP links"},
        BadCase{"TlsNameOnAServer",
                {"--protocol", "tcp-server", "--tls-name", "plc.example"},
                "not a name"},
        BadCase{"TlsNameWithoutTls",
                {"--protocol", "tcp-client", "--tls-name", "plc.example"},
                "TLS is on with --tls-ca"},
        BadCase{"TlsServerWithoutCertificate",
                {"--protocol", "tcp-server", "--tls-ca", "/etc/velmaro/ca.pem"},
                "needs its certificate and private key"},
        BadCase{"TlsCertificateWithoutKey",
                {"--protocol", "tcp-server", "--tls-cert", "/etc/velmaro/bridge.pem"},
                "go together"},
        BadCase{"TlsKeyNotThere",
                {"--protocol", "tcp-client", "--tls-cert", "/nonexistent/bridge.pem", "--tls-key",
                 "/nonexistent/bridge.key"},
                "/nonexistent/bridge.key"},
        BadCase{"NoClients", {"--protocol", "tcp-server", "--max-clients", "0"}, "1 to 64"},
        BadCase{"TooManyClients", {"--protocol", "tcp-server", "--max-clients", "65"}, "1 to 64"},
        BadCase{"ClientsOfAClient",
                {"--protocol", "tcp-client", "--max-clients", "2"},
                "only a server"},
        BadCase{"MonitorOfUdp", {"--monitor-port", "4002"}, "only a server"},
        BadCase{"UnknownWhenFull", {"--protocol", "tcp-server", "--when-full", "drop"}, "drop"},
        BadCase{"MonitorOnTheServersPort",
                {"--protocol", "tcp-server", "--local-port", "4001", "--monitor-port", "4001"},
                "must differ from --local-port"},
        BadCase{"ProtocolEmpty", {"--protocol", ""}, "protocol"},
        BadCase{"CaptureEmpty", {"--capture", ""}, "capture"},
        BadCase{"CaptureNoStream", {"--capture", "=x.dat"}, "=x.dat"},
        BadCase{"CaptureEmptyFile", {"--capture", "net-rx="}, "net-rx="},
        BadCase{"StatsNegative", {"--stats", "-1"}, "stats"},
        BadCase{"StatsBeyondADay", {"--stats", "86401"}, "86401"},
        BadCase{"StatsFraction", {"--stats", "1.5"}, "1.5"},
        BadCase{"FlushLetters", {"--flush-ms", "often"}, "often"},
        BadCase{"FlushBeyondTenSeconds", {"--flush-ms", "10001"}, "10001"},
        BadCase{"PackUnknown", {"--pack", "tick"}, "tick"},
        BadCase{"PackEmpty", {"--pack", ""}, "pack"},
        BadCase{"PackGapEmpty", {"--pack", "gap:"}, "gap:"},
        BadCase{"PackGapLetters", {"--pack", "gap:many"}, "gap:many"},
        BadCase{"PackGapZero", {"--pack", "gap:0"}, "gap:0"},
        BadCase{"PackGapTooLong", {"--pack", "gap:1001"}, "gap:1001"},
        BadCase{"PackGapTrailingPoint", {"--pack", "gap:3."}, "gap:3."},
        BadCase{"PackGapNegative", {"--pack", "gap:-3"}, "gap:-3"},
        BadCase{"PackGapExponent", {"--pack", "gap:1e2"}, "gap:1e2"},
        BadCase{"PackPeriodMissing", {"--pack", "period"}, "period"},
        BadCase{"PackPeriodZero", {"--pack", "period:0"}, "period:0"},
        BadCase{"PackPeriodFraction", {"--pack", "period:2.5"}, "period:2.5"},
        BadCase{"PackPeriodTooLong", {"--pack", "period:10001"}, "period:10001"},
        BadCase{"PackAndFlushMs", {"--pack", "gap", "--flush-ms", "5"}, "flush-ms"},
        BadCase{"PackMaxZero", {"--pack-max-ms", "0"}, "pack-max-ms"},
        BadCase{"PackMaxLetters", {"--pack-max-ms", "soon"}, "soon"},
        BadCase{"PackMaxBeyondAMinute", {"--pack-max-ms", "60001"}, "60001"},
        BadCase{"ValueMissing", {"--baud"}, "baud"},
        BadCase{"OptionTwice", {"--baud", "9600", "--baud", "19200"}, "baud"}),
    [](const testing::TestParamInfo<BadCase>& row) { return row.param.name; });
