// The form's first display: parameter lists and their first choices, the
// machine's own address in both address fields, the default ports.
#include <QCheckBox>
#include <QComboBox>

#include "support/DottedAddress.h"
#include "transport/SerialLineSettings.h"
#include "ui/FormTexts.h"
#include "ui/IpAddressField.h"
#include "ui/MessageBox.h"
#include "ui/PortNames.h"
#include "ui/VelmaroView.h"

namespace velmaro {
namespace {

using namespace control;

struct ParameterList {
    int number;
    QStringList items;
    int initial;
};

CVelmaroView::LocalAddressLookupFunction& AddressLookup() {
    static CVelmaroView::LocalAddressLookupFunction lookup;
    return lookup;
}

constexpr int32_t kDefaultLocalPort = 3000;
constexpr int32_t kDefaultTargetPort = 3500;

}  // namespace

void CVelmaroView::SetLocalAddressLookup(LocalAddressLookupFunction lookup) {
    AddressLookup() = std::move(lookup);
}

void CVelmaroView::OnInitialUpdate() {
    ShrinkWindowToForm();
    FillParameterLists();
    ControlAs<QCheckBox>(kAutoLocalAddressBox)->setChecked(true);
    const uint32_t address = FindLocalAddress();
    ControlAs<IpAddressField>(kLocalAddressField)->SetAddress(address);
    ControlAs<IpAddressField>(kTargetAddressField)->SetAddress(address);
    m_localPort = kDefaultLocalPort;
    m_targetPort = kDefaultTargetPort;
    ShowDocumentFlags();
    WriteFormValues();
}

void CVelmaroView::ShrinkWindowToForm() {
    QWidget* frame = window();
    if (frame == this) return;
    // A window never sized by anyone takes its size hint when it is shown;
    // one sized before (or by the user) only ever shrinks to the form here.
    if (!frame->testAttribute(Qt::WA_Resized)) return;
    const QSize fitted = frame->size().boundedTo(frame->sizeHint());
    // A window of fixed size stays fixed, at the form's size.
    if (frame->minimumSize() == frame->maximumSize()) {
        frame->setFixedSize(fitted);
    } else {
        frame->resize(fitted);
    }
}

void CVelmaroView::FillParameterLists() {
    const ParameterList lists[] = {
        {kPortList, PortListItems(), 0},
        {kBaudRateList,
         {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200", "204800", "230400",
          "460800", "921600"},
         7},
        {kDataBitsList, {"5", "6", "7", "8"}, 3},
        {kStopBitsList,
         {kStopBitsNames[kStopBitsOne], kStopBitsNames[kStopBitsOneAndHalf],
          kStopBitsNames[kStopBitsTwo]},
         kStopBitsOne},
        {kParityList, {"None", "Odd", "Even", "Mark", "Space"}, 0},
        {kFlowControlList, {"Hardware", "Software", "None", "Custom"}, 2},
        {kProtocolList, {"UDP", "TCP Client", "TCP Server"}, 0},
    };
    for (const ParameterList& list : lists) {
        auto* box = ControlAs<QComboBox>(list.number);
        box->clear();
        box->addItems(list.items);
        box->setCurrentIndex(list.initial);
    }
}

uint32_t CVelmaroView::FindLocalAddress() {
    const LocalAddressLookup found = AddressLookup() ? AddressLookup()() : LookUpLocalAddress();
    switch (found.failure) {
        case LocalAddressLookup::HostName:
            ShowMessageBox(window(), QString::fromUtf8(text::kHostNameError));
            break;
        case LocalAddressLookup::Lookup:
            ShowMessageBox(window(), QString::fromUtf8(text::kHostLookupError));
            break;
        case LocalAddressLookup::None:
            break;
    }
    // No address (a failure) parses to 255.255.255.255.
    return ParseDottedAddress(found.failure == LocalAddressLookup::None ? found.address : Text());
}

}  // namespace velmaro
