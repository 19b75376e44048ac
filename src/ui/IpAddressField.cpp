#include "ui/IpAddressField.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QRegularExpressionValidator>
#include <memory>

#include "ui/MessageBox.h"

namespace velmaro {

IpAddressField::IpAddressField(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(0);
    // Three digits at most; the range is checked as the user types, so a
    // refused part can say why instead of swallowing the keystroke.
    const QRegularExpression digits(QStringLiteral("[0-9]{0,3}"));
    for (int i = 0; i < 4; ++i) {
        auto* part = new QLineEdit(this);
        part->setFrame(false);
        part->setAlignment(Qt::AlignCenter);
        part->setValidator(new QRegularExpressionValidator(digits, part));
        // Only the first part takes Tab, so the whole field is one tab stop.
        part->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        part->installEventFilter(this);
        connect(part, &QLineEdit::textEdited, this, [this, i] { OnPartEdited(i); });
        m_parts[static_cast<size_t>(i)] = part;
        if (i > 0) layout->addWidget(new QLabel(QStringLiteral("."), this));
        layout->addWidget(part, 1);
    }
    setFocusProxy(m_parts[0]);
}

uint32_t IpAddressField::GetAddress() const {
    uint32_t address = 0;
    for (const QLineEdit* part : m_parts) {
        address = (address << 8) | (part->text().toUInt() & 0xFFu);
    }
    return address;
}

void IpAddressField::SetAddress(uint32_t address) {
    for (int i = 0; i < 4; ++i) {
        const uint32_t value = (address >> (8 * (3 - i))) & 0xFFu;
        m_parts[static_cast<size_t>(i)]->setText(QString::number(value));
    }
}

bool IpAddressField::IsBlank() const {
    for (const QLineEdit* part : m_parts) {
        if (!part->text().isEmpty()) return false;
    }
    return true;
}

namespace {

// Sets a part to a typed number; one above 255 becomes 255 and is told.
// False when it was told.
bool SetPartNumber(QWidget* owner, QLineEdit* part, const QString& text) {
    if (text.toUInt() <= 255) {
        part->setText(text);
        return true;
    }
    part->setText(QStringLiteral("255"));
    ShowMessageBox(owner->window(),
                   QStringLiteral("%1 is not a valid entry. Please specify a value "
                                  "between 0 and 255.")
                       .arg(text));
    return false;
}

}  // namespace

void IpAddressField::OnPartEdited(int index) {
    QLineEdit* part = m_parts[static_cast<size_t>(index)];
    const QString text = part->text();
    if (!SetPartNumber(this, part, text)) {
        part->setFocus();
        part->selectAll();
        return;
    }
    if (text.size() == 3 && part->cursorPosition() == 3 && index < 3) {
        MoveToPart(index + 1);
        m_advancedTo = index + 1;
    }
}

bool IpAddressField::PasteDotted(int index, QClipboard::Mode mode) {
    const QString pasted = QGuiApplication::clipboard()->text(mode).trimmed();
    // Up to four numbers of one to three digits with dots between them; a
    // single number is left to the part's own paste.
    static const QRegularExpression dotted(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){1,3}$"));
    if (!dotted.match(pasted).hasMatch()) return false;
    const QStringList numbers = pasted.split(QLatin1Char('.'));
    // A whole address fills the whole field, wherever the caret was.
    int first = numbers.size() == 4 ? 0 : index;
    for (const QString& number : numbers) {
        if (first > 3) break;
        QLineEdit* part = m_parts[static_cast<size_t>(first)];
        if (!SetPartNumber(this, part, number)) {
            part->setFocus();
            part->selectAll();
            return true;
        }
        ++first;
    }
    QLineEdit* last = m_parts[static_cast<size_t>(first - 1)];
    last->setFocus();
    last->setCursorPosition(static_cast<int>(last->text().size()));
    return true;
}

void IpAddressField::MoveToPart(int index) {
    QLineEdit* part = m_parts[static_cast<size_t>(index)];
    part->setFocus();
    part->selectAll();
}

void IpAddressField::ShowPartMenu(int index, const QPoint& where) {
    QLineEdit* part = m_parts[static_cast<size_t>(index)];
    std::unique_ptr<QMenu> menu(part->createStandardContextMenu());
    // The part's own Paste would put the whole address into this one part,
    // where its digits do not fit: the field's paste goes in its place. Qt
    // names the entry by nothing but its text, "&Paste" as translated (its
    // shortcut after a tab).
    const QString paste = QCoreApplication::translate("QLineEdit", "&Paste");
    for (QAction* action : menu->actions()) {
        if (action->text().section(QLatin1Char('\t'), 0, 0) != paste) continue;
        action->disconnect();
        connect(action, &QAction::triggered, this, [this, index, part] {
            if (!PasteDotted(index)) part->paste();
        });
    }
    menu->exec(where);
}

bool IpAddressField::eventFilter(QObject* watched, QEvent* event) {
    int index = 0;
    while (index < 4 && m_parts[static_cast<size_t>(index)] != watched) ++index;
    if (index == 4) return QFrame::eventFilter(watched, event);
    if (event->type() == QEvent::ContextMenu) {
        ShowPartMenu(index, static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    // X11's middle button pastes the selection, on release, as the part
    // itself would.
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton &&
        QGuiApplication::clipboard()->supportsSelection() &&
        PasteDotted(index, QClipboard::Selection)) {
        return true;
    }
    if (event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
    QLineEdit* part = m_parts[static_cast<size_t>(index)];
    const auto* key = static_cast<QKeyEvent*>(event);
    // Only the key right after the third digit may be its "."; any other
    // key, or a key in another part, ends that.
    const bool afterThirdDigit = m_advancedTo == index;
    m_advancedTo = -1;
    if (key->matches(QKeySequence::Paste) && PasteDotted(index)) return true;
    if ((key->key() == Qt::Key_Period || key->key() == Qt::Key_Space) && index < 3) {
        if (!afterThirdDigit && !part->text().isEmpty()) MoveToPart(index + 1);
        return true;
    }
    if (key->key() == Qt::Key_Backspace && index > 0 && part->cursorPosition() == 0 &&
        !part->hasSelectedText()) {
        QLineEdit* previous = m_parts[static_cast<size_t>(index - 1)];
        previous->setFocus();
        previous->setCursorPosition(static_cast<int>(previous->text().size()));
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

void IpAddressField::changeEvent(QEvent* event) {
    // A disabled field shows the window colour, like the disabled port boxes.
    if (event->type() == QEvent::EnabledChange) {
        setBackgroundRole(isEnabled() ? QPalette::Base : QPalette::Window);
    }
    QFrame::changeEvent(event);
}

}  // namespace velmaro
