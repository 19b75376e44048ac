#pragma once
// What the desktop tests share: a recorder that answers every message box, a
// pseudo-terminal standing in for a serial port, UDP and TCP peers on
// 127.0.0.1, and a form on its own document. Every wait is bounded.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "HangBound.h"
#include "PseudoTerminal.h"
#include "bridge/VelmaroDoc.h"
#include "ui/ControlIds.h"
#include "ui/DesktopNotifier.h"
#include "ui/FileChooser.h"
#include "ui/FormMemory.h"
#include "ui/FormTexts.h"
#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"

namespace velmaro::test {

// The shared hang bound, in the unit Qt's waits take.
inline constexpr int kWaitMs = static_cast<int>(kHangBound.count());

// Records the text of every message box instead of showing it.
class MessageRecorder {
public:
    MessageRecorder() {
        SetMessageBoxHandler([this](QWidget*, const QString& text) { m_texts << text; });
    }
    ~MessageRecorder() { SetMessageBoxHandler(nullptr); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    const QStringList& Texts() const { return m_texts; }
    void Clear() { m_texts.clear(); }

private:
    QStringList m_texts;
};

// Answers every file question in place of the dialog: with the answers given,
// in turn, then as cancelled; records each question.
class FileChooserRecorder {
public:
    explicit FileChooserRecorder(QStringList answers = {}) : m_answers(std::move(answers)) {
        SetFileChooserHandler([this](QWidget*, const FileQuestion& question) {
            m_questions.push_back(question);
            return m_answers.isEmpty() ? QString() : m_answers.takeFirst();
        });
    }
    ~FileChooserRecorder() { SetFileChooserHandler(nullptr); }
    FileChooserRecorder(const FileChooserRecorder&) = delete;
    FileChooserRecorder& operator=(const FileChooserRecorder&) = delete;

    void Answer(const QString& path) { m_answers << path; }
    const std::vector<FileQuestion>& Questions() const { return m_questions; }

private:
    QStringList m_answers;
    std::vector<FileQuestion> m_questions;
};

// Answers the next modal window of kind T once the code under test runs it
// (exec() returns only when it is answered). Gives up after kWaitMs, so a
// window that never comes leaves the test failing rather than hanging.
template <class T>
class ModalAnswerer {
public:
    explicit ModalAnswerer(std::function<void(T*)> answer)
        : m_answer(std::move(answer)), m_deadline(kWaitMs) {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            T* window = qobject_cast<T*>(QApplication::activeModalWidget());
            if (window == nullptr && !m_deadline.hasExpired()) return;
            m_poll.stop();
            if (window == nullptr) return;
            m_answered = true;
            m_answer(window);
        });
        m_poll.start(10);
    }
    ModalAnswerer(const ModalAnswerer&) = delete;
    ModalAnswerer& operator=(const ModalAnswerer&) = delete;

    bool Answered() const { return m_answered; }

private:
    std::function<void(T*)> m_answer;
    QDeadlineTimer m_deadline;
    QTimer m_poll;
    bool m_answered = false;
};

inline QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
}

inline bool WriteFileBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The shared pseudo-terminal in the desktop tests' words: the program opens
// its slave by path as its serial port; the test types into and reads from
// the master.
inline QString PortPath(const PseudoTerminal& terminal) {
    return QString::fromStdString(terminal.SlavePath());
}
inline bool Type(PseudoTerminal& terminal, const QByteArray& bytes) {
    return terminal.Write(bytes.constData(), static_cast<size_t>(bytes.size()));
}
// What the program wrote to the port: waits (bounded) until count bytes came.
inline QByteArray ReadPort(PseudoTerminal& terminal, qsizetype count, int waitMs = kWaitMs) {
    const PseudoTerminal::Bytes got =
        terminal.Read(static_cast<size_t>(count), std::chrono::milliseconds(waitMs));
    return QByteArray(reinterpret_cast<const char*>(got.data()),
                      static_cast<qsizetype>(got.size()));
}

// A socket on 127.0.0.1 with an ephemeral port.
class LoopbackSocket {
public:
    explicit LoopbackSocket(int type) {
        m_fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in address = Address(0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { Close(); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int Descriptor() const { return m_fd; }
    int Port() const { return m_port; }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    static sockaddr_in Address(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    bool SendTo(int port, const QByteArray& bytes) {
        const sockaddr_in to = Address(port);
        return sendto(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to) == bytes.size();
    }

    // One datagram (or what a stream has), or nothing after waitMs.
    QByteArray Receive(int waitMs = kWaitMs) {
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, waitMs) <= 0) return QByteArray();
        QByteArray buffer(1 << 16, '\0');
        const ssize_t n = recv(m_fd, buffer.data(), static_cast<size_t>(buffer.size()), 0);
        buffer.resize(n > 0 ? n : 0);
        return buffer;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Waits without running the event loop, so no refresh tick runs meanwhile.
template <class Condition>
bool WaitWithoutEvents(Condition done) {
    QDeadlineTimer deadline(kWaitMs);
    while (!done() && !deadline.hasExpired()) usleep(1000);
    return done();
}

// The threads that carry the process's own name: the test's and the engine's.
// Qt names its own (a thread pool's, the test watchdog), which come and go.
inline int CountOwnThreads() {
    const auto nameOf = [](const QString& task) {
        QFile comm(QString("/proc/self/task/%1/comm").arg(task));
        return comm.open(QIODevice::ReadOnly) ? comm.readAll() : QByteArray();
    };
    const QByteArray own = nameOf(QString::number(getpid()));
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.' && nameOf(entry->d_name) == own) ++count;
        }
        closedir(tasks);
    }
    return count;
}

// A form on its own document, with 127.0.0.1 as the machine's address, and
// the engine's messages shown as the program shows them.
struct Form {
    Form() {
        InstallNotifier(&notifier);
        CVelmaroView::SetLocalAddressLookup([] {
            LocalAddressLookup found;
            found.address = "127.0.0.1";
            return found;
        });
        doc->OnNewDocument();
        view = std::make_unique<CVelmaroView>(*doc);
        view->OnInitialUpdate();
        CVelmaroView::SetLocalAddressLookup(nullptr);
    }
    ~Form() {
        view.reset();
        doc.reset();
        InstallNotifier(nullptr);
    }

    template <class T>
    T* Get(int number) const {
        return view->ControlAs<T>(number);
    }
    QString Text(int number) const {
        if (auto* edit = Get<QLineEdit>(number)) return edit->text();
        if (auto* pane = Get<QPlainTextEdit>(number)) return pane->toPlainText();
        if (auto* list = Get<QComboBox>(number)) return list->currentText();
        return QString();
    }
    void SetText(int number, const QString& text) const { Get<QLineEdit>(number)->setText(text); }
    // As the user would choose: the list's activation runs the command.
    void Choose(int number, const QString& item) const {
        auto* list = Get<QComboBox>(number);
        list->setCurrentIndex(list->findText(item));
        emit list->activated(list->currentIndex());
    }
    void Click(int button) const { Get<QAbstractButton>(button)->click(); }
    QString Caption(int button) const { return Get<QAbstractButton>(button)->text(); }
    void SetPort(const QString& path) const {
        Get<QComboBox>(control::kPortList)->setEditText(path);
    }
    void Record(StreamId stream, const QByteArray& bytes) const {
        doc->RecordBytes(stream, reinterpret_cast<const uint8_t*>(bytes.constData()),
                         static_cast<int32_t>(bytes.size()));
    }

    DesktopNotifier notifier;
    std::unique_ptr<CVelmaroDoc> doc = std::make_unique<CVelmaroDoc>();
    std::unique_ptr<CVelmaroView> view;
};

// As a user would with the two buttons: the serial side on the terminal, a
// UDP link to the peer from local port 0, so the system picks a free one
// (the document's m_net.GetLocalPort() says which).
inline void OpenBothSides(CVelmaroView& view, const PseudoTerminal& terminal,
                          const LoopbackSocket& peer) {
    view.ControlAs<QComboBox>(control::kPortList)->setEditText(PortPath(terminal));
    view.ControlAs<QLineEdit>(control::kLocalPortBox)->setText(QString("0"));
    view.ControlAs<QLineEdit>(control::kTargetPortBox)->setText(QString::number(peer.Port()));
    view.ControlAs<QAbstractButton>(control::kSerialButton)->click();
    view.ControlAs<QAbstractButton>(control::kLinkButton)->click();
}

// The form's kept choices go to a folder of this process's own, so a test (or
// the screenshot scene) run by hand never reads or replaces the user's.
inline void IsolateFormMemory() {
    static QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.path().toLocal8Bit());
}

// The program's start-up with 127.0.0.1 as this machine's address, whatever
// the host's own lookup would say; the program's InitInstance result.
template <class Program>
int32_t StartOnLoopback(Program& program) {
    // Every start in a test is a first launch: nothing kept from another.
    IsolateFormMemory();
    QFile::remove(FormMemoryFile());
    CVelmaroView::SetLocalAddressLookup([] {
        return LocalAddressLookup{LocalAddressLookup::None, "127.0.0.1"};
    });
    const int32_t started = program.InitInstance();
    CVelmaroView::SetLocalAddressLookup(nullptr);
    return started;
}

}  // namespace velmaro::test
