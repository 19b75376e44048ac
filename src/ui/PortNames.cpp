#include "ui/PortNames.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>

namespace velmaro {
namespace {

// Splits "ttyUSB10" into "ttyUSB" and 10, for natural ordering.
std::pair<QString, long long> NameAndNumber(const QString& name) {
    qsizetype digits = name.size();
    while (digits > 0 && name[digits - 1].isDigit()) --digits;
    const QString number = name.mid(digits);
    return {name.left(digits), number.isEmpty() ? -1 : number.toLongLong()};
}

bool IsCoveredByStandardName(const QString& name) {
    static const QRegularExpression serial(QStringLiteral("^ttyS([0-9]+)$"));
    const QRegularExpressionMatch match = serial.match(name);
    return match.hasMatch() && match.captured(1).toInt() < kStandardPortCount;
}

}  // namespace

QStringList StandardPortNames() {
    QStringList names;
    for (int n = 1; n <= kStandardPortCount; ++n) names << QStringLiteral("COM%1").arg(n);
    return names;
}

QStringList FindSerialDevices(const QString& ttyClassFolder) {
    const QDir folder(ttyClassFolder);
    QStringList names;
    for (const QString& name : folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (IsCoveredByStandardName(name)) continue;
        const bool usbOrModem =
            name.startsWith(QStringLiteral("ttyUSB")) || name.startsWith(QStringLiteral("ttyACM"));
        // sysfs gives a tty a "device" link only when hardware (or a driver
        // standing for it) is behind it; consoles and ptys have none.
        if (usbOrModem || QFileInfo::exists(folder.filePath(name + QStringLiteral("/device")))) {
            names << name;
        }
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return NameAndNumber(a) < NameAndNumber(b);
    });
    QStringList paths;
    for (const QString& name : names) paths << QStringLiteral("/dev/") + name;
    return paths;
}

QStringList FindStableNames(const QString& byIdFolder) {
    const QDir folder(byIdFolder);
    QStringList paths;
    // QDir::System keeps a link whose device has gone out; exists() follows
    // the link, so such a dangling name is not offered.
    for (const QString& name :
         folder.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        const QFileInfo entry(folder.filePath(name));
        if (entry.isSymLink() && entry.exists()) paths << entry.absoluteFilePath();
    }
    return paths;
}

QStringList PortListItems(const QString& byIdFolder, const QString& ttyClassFolder) {
    return StandardPortNames() + FindStableNames(byIdFolder) + FindSerialDevices(ttyClassFolder);
}

}  // namespace velmaro
