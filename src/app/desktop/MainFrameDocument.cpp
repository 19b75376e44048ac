// The document keys: renew, open and save. The document keeps nothing in a
// file: opening reads nothing, saving writes an empty file.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/desktop/MainFrame.h"
#include "support/CaptureFile.h"
#include "ui/FileChooser.h"
#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"

namespace velmaro {

void CMainFrame::OnFileNew() {
    // Closes nothing: open sides stay open with their flags clear, and relay
    // nothing until their buttons close and open them again.
    if (m_view->Document().OnNewDocument() != 1) return;
    m_savePath.clear();
    SetDocumentTitle(QString::fromUtf8(kDocumentName));
    m_view->OnInitialUpdate();
}

void CMainFrame::OnFileOpen() {
    FileQuestion question;
    question.purpose = FileQuestion::Purpose::Open;
    const QString chosen = ChooseFile(this, question);
    if (chosen.isEmpty()) return;
    // The opened file is the document from now on: Ctrl+S saves to it without
    // asking, not to a file saved before (which it would empty again).
    m_savePath = chosen;
    SetDocumentTitle(QFileInfo(chosen).fileName());
    m_view->OnInitialUpdate();
}

void CMainFrame::OnFileSave() {
    QString path = m_savePath;
    if (path.isEmpty()) {
        FileQuestion question;
        question.purpose = FileQuestion::Purpose::Save;
        question.proposed = QDir::current().absoluteFilePath(m_documentTitle);
        path = ChooseFile(this, question);
        if (path.isEmpty()) return;
    }
    // Creating or emptying a file is all a save does, as for a capture file.
    Text resolved;
    Text error;
    const Text chosen = QFile::encodeName(path).toStdString();
    if (!ResolveCapturePath(chosen, resolved, error) || CreateCaptureFile(resolved, &error) != 1) {
        ShowMessageBox(this, QFile::decodeName(QByteArray::fromStdString(error)));
        return;
    }
    m_savePath = path;
    SetDocumentTitle(QFileInfo(path).fileName());
}

}  // namespace velmaro
