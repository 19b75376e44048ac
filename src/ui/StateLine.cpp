/*
 * Builds the top strip's text from the serial side's state and the started link's. StateLineText
 * gathers only problems; StateStripText puts those first, then what a connected link is doing,
 * joined by the same separator, and derives the strip's flags from them. Each call works only from
 * its arguments and the time passed in.
 */
#include "ui/StateLine.h"

#include <QStringList>
#include <algorithm>

#include "transport/NetProtocol.h"
#include "ui/FormTexts.h"

namespace velmaro {
namespace {

QString Phrase(const char* text) { return QString::fromUtf8(text); }

QString Endpoint(const Text& endpoint) { return QString::fromStdString(endpoint); }

// What a link that works is doing; empty when it is not running.
QString ActivityPhrase(const LinkActivity& link) {
    // Only a Connected link reports activity, so Reconnecting and Connecting phases are told once,
    // as problems.
    if (link.state.phase != LinkPhase::Connected) return {};
    switch (link.protocol) {
        case ProtocolUdp:
            return Phrase(text::kUdpLine).arg(Endpoint(link.local), Endpoint(link.peer));
        case ProtocolTcpClient:
            return Phrase(text::kConnectedToLine).arg(Endpoint(link.peer));
        case ProtocolTcpServer:
        case ProtocolRfc2217Server:
            // Servers choose by client count: 0 names the bound address, 1 names that client, 2 or
            // more give the count with the bound address, since peer holds only the last accepted
            // client.
            if (link.clients == 0) return Phrase(text::kListeningLine).arg(Endpoint(link.local));
            if (link.clients == 1) return Phrase(text::kClientLine).arg(Endpoint(link.peer));
            return Phrase(text::kClientsLine).arg(link.clients).arg(Endpoint(link.local));
        default:
            return {};
    }
}

}  // namespace

QString StateLineText(bool serialGone, const NetLinkState& link, Deadline now) {
    QStringList phrases;
    if (serialGone) phrases << Phrase(text::kSerialGoneLine);
    if (link.phase == LinkPhase::Reconnecting) {
        // The last second of a countdown still reads 1: 0 would claim the
        // connect had begun.
        phrases << Phrase(text::kLinkDownLine).arg(std::max(SecondsUntilRetry(link, now), 1));
    } else if (link.phase == LinkPhase::Connecting) {
        phrases << Phrase(text::kLinkReconnectingLine);
    }
    return phrases.join(Phrase(text::kStateLineSeparator));
}

StateStrip StateStripText(bool serialGone, const LinkActivity& link, Deadline now) {
    StateStrip strip;
    const QString problems = StateLineText(serialGone, link.state, now);
    const QString activity = ActivityPhrase(link);
    QStringList phrases;
    if (!problems.isEmpty()) phrases << problems;
    if (!activity.isEmpty()) phrases << activity;
    strip.text = phrases.join(Phrase(text::kStateLineSeparator));
    // Only problems mark the side down; a strip showing just activity stays plain.
    strip.sideDown = !problems.isEmpty();
    strip.canReconnectNow =
        link.protocol == ProtocolTcpClient && link.state.phase == LinkPhase::Reconnecting;
    return strip;
}

}  // namespace velmaro
