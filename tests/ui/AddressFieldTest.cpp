// The IPv4 address field typed key by key as a user types: the caret moves
// on by itself after a third digit, a "." then adds nothing, Backspace in a
// blank part goes back, and a pasted address fills the four parts, by key,
// by the part's context menu, and by the middle button where the platform has
// an X selection (the suite runs on Xvfb too).
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QtTest>

#include "UiTestSupport.h"
#include "support/DottedAddress.h"
#include "ui/IpAddressField.h"

using namespace velmaro;
using namespace velmaro::test;

class AddressFieldTest : public QObject {
    Q_OBJECT
private slots:
    void typesAsUsersType_data();
    void typesAsUsersType();
};

namespace {

// The four parts' texts, joined by dots (a blank part stays blank).
QString Shown(const IpAddressField& field) {
    QStringList parts;
    for (int i = 0; i < 4; ++i) parts << field.Part(i)->text();
    return parts.join(QLatin1Char('.'));
}

// Sends the keys one by one to the part that has the focus at that moment,
// as a keyboard does: "<" is Backspace, "^" is Ctrl+V; "m" is Paste from
// the part's context menu, "~" a click of the middle button.
void Type(IpAddressField& field, const QString& keys) {
    for (const QChar key : keys) {
        QWidget* target = field.focusWidget();
        QVERIFY(target != nullptr);
        if (key == QLatin1Char('<')) {
            QTest::keyClick(target, Qt::Key_Backspace);
        } else if (key == QLatin1Char('^')) {
            QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
        } else if (key == QLatin1Char('m')) {
            // The menu runs its own loop: its Paste is chosen from inside it.
            bool chosen = false;
            QTimer::singleShot(50, [&chosen] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (menu == nullptr) return;
                const QString paste = QCoreApplication::translate("QLineEdit", "&Paste");
                for (QAction* action : menu->actions()) {
                    if (action->text().startsWith(paste)) {
                        action->trigger();
                        chosen = true;
                    }
                }
                menu->close();
            });
            QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(2, 2),
                                    target->mapToGlobal(QPoint(2, 2)));
            QApplication::sendEvent(target, &click);
            QVERIFY(chosen);
        } else if (key == QLatin1Char('~')) {
            QTest::mouseClick(target, Qt::MiddleButton, {}, QPoint(2, 2));
        } else {
            QTest::keyClick(target, key.toLatin1());
        }
    }
}

}  // namespace

void AddressFieldTest::typesAsUsersType_data() {
    QTest::addColumn<QString>("before");  // empty: a blank field
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("messages");

    // Over a filled field, as the form holds one: each part typed into is
    // selected first, so the new number replaces the old.
    QTest::newRow("dot after a third digit adds nothing") << "127.0.0.1"
                                                          << "192.168.1.20"
                                                          << ""
                                                          << "192.168.1.20" << 0;
    QTest::newRow("loopback over a filled field") << "10.20.30.40"
                                                  << "127.0.0.1"
                                                  << ""
                                                  << "127.0.0.1" << 0;
    QTest::newRow("loopback in a blank field") << ""
                                               << "127.0.0.1"
                                               << ""
                                               << "127.0.0.1" << 0;
    QTest::newRow("third digits alone move on") << ""
                                                << "192168100200"
                                                << ""
                                                << "192.168.100.200" << 0;
    QTest::newRow("dot in a blank part does nothing") << ""
                                                      << ".1..2"
                                                      << ""
                                                      << "1.2.." << 0;
    QTest::newRow("two dots after a third digit") << ""
                                                  << "255..7"
                                                  << ""
                                                  << "255.7.." << 0;
    QTest::newRow("backspace in a blank part goes back") << ""
                                                         << "192.16<<<<5.1"
                                                         << ""
                                                         << "195.1.." << 0;
    QTest::newRow("above 255 becomes 255, told once") << ""
                                                      << "300.1.2.3"
                                                      << ""
                                                      << "255.1.2.3" << 1;
    QTest::newRow("above 255 after a third digit") << ""
                                                   << "10.999.4"
                                                   << ""
                                                   << "10.255.4." << 1;
    QTest::newRow("the last part keeps its digits") << ""
                                                    << "1.2.3.4.5"
                                                    << ""
                                                    << "1.2.3.45" << 0;
    QTest::newRow("a pasted address fills all four") << "127.0.0.1"
                                                     << "^"
                                                     << " 192.168.1.20\n"
                                                     << "192.168.1.20" << 0;
    QTest::newRow("pasted, then typed on") << ""
                                           << "10.^9"
                                           << "0.0.7"
                                           << "10.0.0.79" << 0;
    QTest::newRow("a pasted part above 255") << ""
                                             << "^"
                                             << "10.400.0.1"
                                             << "10.255.." << 1;
    QTest::newRow("a paste that is no address is refused") << ""
                                                           << "^"
                                                           << "host.example"
                                                           << "..." << 0;
    QTest::newRow("pasted from the part's menu") << "127.0.0.1"
                                                 << "m"
                                                 << "192.168.1.20"
                                                 << "192.168.1.20" << 0;
    QTest::newRow("a number pasted from the menu goes into its part") << ""
                                                                      << "10.m"
                                                                      << "42"
                                                                      << "10.42.." << 0;
    QTest::newRow("the selection pasted with the middle button") << "127.0.0.1"
                                                                 << "~"
                                                                 << "10.20.30.40"
                                                                 << "10.20.30.40" << 0;
}

void AddressFieldTest::typesAsUsersType() {
    QFETCH(QString, before);
    QFETCH(QString, keys);
    QFETCH(QString, clipboard);
    QFETCH(QString, shown);
    QFETCH(int, messages);

    if (keys.contains(QLatin1Char('~')) && !QApplication::clipboard()->supportsSelection()) {
        QSKIP("this platform has no selection to paste with the middle button");
    }
    MessageRecorder recorder;
    IpAddressField field;
    if (!before.isEmpty()) field.SetAddress(ParseDottedAddress(before.toStdString()));
    QApplication::clipboard()->setText(clipboard);
    if (QApplication::clipboard()->supportsSelection()) {
        QApplication::clipboard()->setText(clipboard, QClipboard::Selection);
    }
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    // The user clicks into the first part and selects what it holds.
    field.Part(0)->setFocus();
    field.Part(0)->selectAll();

    Type(field, keys);
    QCOMPARE(Shown(field), shown);
    QCOMPARE(recorder.Texts().size(), messages);
}

QTEST_MAIN(AddressFieldTest)
#include "AddressFieldTest.moc"
