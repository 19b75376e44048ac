#pragma once
// A four-part dotted IPv4 address field. The form reads and sets it as one
// 32-bit value, most significant byte first; a blank part counts as 0. Each
// part takes 0-255: a larger number is answered with a message and set to 255.
// The field is one tab stop; "." or a third digit moves on to the next part.
// Thread contract: UI thread only.
#include <QFrame>
#include <array>
#include <cstdint>

class QLineEdit;

namespace velmaro {

class CIpAddressField : public QFrame {
    Q_OBJECT
public:
    explicit CIpAddressField(QWidget* parent = nullptr);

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

    std::array<QLineEdit*, 4> m_parts{};
};

}  // namespace velmaro
