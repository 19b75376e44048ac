#pragma once
// Every file the desktop program asks the user for goes through here: Qt's
// own file dialog, or a handler that tests install to answer in its place.
// The dialog is always Qt's, never the desktop's native one: only Qt's adds
// the selected entry's extension to a typed name before it asks whether an
// existing file may be replaced, so the question names the file that would
// really be emptied.
// Thread contract: UI thread only.
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace velmaro {

struct FileQuestion {
    enum class Purpose { Open, Save };
    Purpose purpose = Purpose::Save;
    // The file proposed; its folder is where the dialog starts. Empty: the
    // working folder and no name.
    QString proposed;
    // Entries in Qt's form, "Description (*.ext)"; the first is selected.
    // None: every file is listed.
    QStringList filters;
};

// The absolute path of the chosen file, empty when the user cancelled. A save
// asks before an existing file is chosen.
using FileChooserHandler = std::function<QString(QWidget* owner, const FileQuestion& question)>;

QString ChooseFile(QWidget* owner, const FileQuestion& question);
// An empty handler brings the dialog back.
void SetFileChooserHandler(FileChooserHandler handler);

// The extension a name typed without one takes under this entry: "txt" for
// "Txt Files (*.txt)", none for "All Files (*.*)".
QString DefaultSuffixOf(const QString& filter);

}  // namespace velmaro
