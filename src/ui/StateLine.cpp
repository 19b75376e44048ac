#include "ui/StateLine.h"

#include <QStringList>
#include <algorithm>

#include "ui/FormTexts.h"

namespace velmaro {

QString StateLineText(bool serialGone, const NetLinkState& link, Deadline now) {
    QStringList phrases;
    if (serialGone) phrases << QString::fromUtf8(text::kSerialGoneLine);
    if (link.phase == LinkPhase::Reconnecting) {
        // The last second of a countdown still reads 1: 0 would claim the
        // connect had begun.
        phrases << QString::fromUtf8(text::kLinkDownLine)
                       .arg(std::max(SecondsUntilRetry(link, now), 1));
    } else if (link.phase == LinkPhase::Connecting) {
        phrases << QString::fromUtf8(text::kLinkReconnectingLine);
    }
    return phrases.join(QString::fromUtf8(text::kStateLineSeparator));
}

}  // namespace velmaro
