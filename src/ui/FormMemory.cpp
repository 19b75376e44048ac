#include "ui/FormMemory.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>

#include "support/DottedAddress.h"
#include "ui/IpAddressField.h"
#include "ui/VelmaroView.h"

namespace velmaro {
namespace {

using namespace control;

struct KeptList {
    const char* key;
    int list;
};

constexpr KeptList kKeptLists[] = {
    {"serial/port", kPortList},          {"serial/baudRate", kBaudRateList},
    {"serial/dataBits", kDataBitsList},  {"serial/stopBits", kStopBitsList},
    {"serial/parity", kParityList},      {"serial/flowControl", kFlowControlList},
    {"network/protocol", kProtocolList},
};

struct KeptField {
    const char* key;
    int control;
};

constexpr KeptField kKeptAddresses[] = {
    {"network/localAddress", kLocalAddressField},
    {"network/targetAddress", kTargetAddressField},
};

constexpr KeptField kKeptPorts[] = {
    {"network/localPort", kLocalPortBox},
    {"network/targetPort", kTargetPortBox},
};

// A dotted address exactly as the form writes one, else nothing.
bool IsDottedAddress(const QString& text) {
    const Text bytes = text.toStdString();
    return !bytes.empty() && FormatDottedAddress(ParseDottedAddress(bytes)) == bytes;
}

}  // namespace

QString FormMemoryFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/velmaro/desktop.conf");
}

namespace {

// The port a box holds now, typed but not yet used; one it cannot hold (the
// user left letters in it) keeps the port last read. Read without the
// form's own reading, which would answer letters with a box at the close.
int TypedPort(const CVelmaroView& view, int box, int lastRead) {
    bool number = false;
    const int port = view.ControlAs<QLineEdit>(box)->text().trimmed().toInt(&number);
    return number && port >= 0 && port <= 65535 ? port : lastRead;
}

}  // namespace

void RememberFormChoices(const CVelmaroView& view) {
    QSettings kept(FormMemoryFile(), QSettings::IniFormat);
    for (const KeptList& entry : kKeptLists) {
        kept.setValue(entry.key, view.ControlAs<QComboBox>(entry.list)->currentText());
    }
    for (const KeptField& entry : kKeptAddresses) {
        const uint32_t address = view.ControlAs<IpAddressField>(entry.control)->GetAddress();
        kept.setValue(entry.key, QString::fromStdString(FormatDottedAddress(address)));
    }
    kept.setValue(kKeptPorts[0].key, TypedPort(view, kLocalPortBox, view.GetLocalPort()));
    kept.setValue(kKeptPorts[1].key, TypedPort(view, kTargetPortBox, view.GetTargetPort()));
}

void RecallFormChoices(CVelmaroView& view) {
    const QString file = FormMemoryFile();
    QSettings kept(file, QSettings::IniFormat);
    for (const KeptList& entry : kKeptLists) {
        const QString value = kept.value(entry.key).toString();
        if (value.isEmpty()) continue;
        auto* list = view.ControlAs<QComboBox>(entry.list);
        const int index = list->findText(value);
        if (index >= 0) {
            list->setCurrentIndex(index);
        } else if (list->isEditable()) {
            // A device path the user typed: offered again as typed.
            list->setEditText(value);
        }
    }
    // The target fields follow the protocol, as when the user picks it.
    view.OnProtocolChange();
    for (const KeptField& entry : kKeptAddresses) {
        const QString value = kept.value(entry.key).toString();
        if (!IsDottedAddress(value)) continue;
        view.ControlAs<IpAddressField>(entry.control)
            ->SetAddress(ParseDottedAddress(value.toStdString()));
    }
    for (const KeptField& entry : kKeptPorts) {
        bool number = false;
        const int port = kept.value(entry.key).toInt(&number);
        if (!number || port < 0 || port > 65535) continue;
        view.ControlAs<QLineEdit>(entry.control)->setText(QString::number(port));
    }
    view.ReadFormValues();
}

}  // namespace velmaro
