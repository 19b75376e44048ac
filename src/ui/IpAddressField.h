#pragma once
// A four-part dotted IPv4 address field. The form reads and sets it as one
// 32-bit value, most significant byte first; a blank part counts as 0. Each
// part takes 0-255: a larger number is answered with a message and set to 255.
// The field is one tab stop and types as such fields do: a third digit moves
// on to the next part by itself, and a "." typed right after that does
// nothing more; "." in a blank part does nothing; Backspace in a blank part
// goes back; pasting a dotted address fills the parts, whether it comes by
// the key, the part's context menu or (on X11) the middle button.
// Thread contract: UI thread only.
#include <QClipboard>
#include <QFrame>
#include <array>
#include <cstdint>

class QLineEdit;

namespace velmaro {

class IpAddressField : public QFrame {
    Q_OBJECT
public:
    explicit IpAddressField(QWidget* parent = nullptr);

    uint32_t GetAddress() const;
    void SetAddress(uint32_t address);
    // True when every part is blank.
    bool IsBlank() const;
    QLineEdit* Part(int index) const { return m_parts[static_cast<size_t>(index)]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void OnPartEdited(int index);
    void MoveToPart(int index);
    // Pastes "a.b.c.d" (or its first parts) from the part `index` on; false
    // when the clipboard holds no dotted text, which the part then takes as
    // any paste.
    bool PasteDotted(int index, QClipboard::Mode mode = QClipboard::Clipboard);
    // The part's own context menu, its Paste entry going through PasteDotted.
    void ShowPartMenu(int index, const QPoint& where);

    std::array<QLineEdit*, 4> m_parts{};
    // The part a third digit moved on to: the "." the user types next
    // belongs to the number just finished, not to this part. -1: none.
    int m_advancedTo = -1;
};

}  // namespace velmaro
