/*
 * Asks the user for a file. ChooseFile hands the question to a handler kept in a function-local
 * static when one is set, and otherwise runs Qt's non-native dialog built from the question. The
 * dialog's default suffix follows the selected filter through DefaultSuffixOf, so a name typed
 * without an extension gets one. The answer is an absolute path, or empty on cancel.
 */
#include "ui/FileChooser.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

namespace velmaro {
namespace {

FileChooserHandler& Handler() {
    static FileChooserHandler handler;
    return handler;
}

QString RunFileDialog(QWidget* owner, const FileQuestion& question) {
    const bool saving = question.purpose == FileQuestion::Purpose::Save;
    QFileDialog dialog(owner);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(saving ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (!question.filters.isEmpty()) {
        dialog.setNameFilters(question.filters);
        dialog.selectNameFilter(question.filters.first());
        dialog.setDefaultSuffix(DefaultSuffixOf(question.filters.first()));
        // Signalled only for the user's own choice of entry, which is the
        // only way the entry changes once the dialog is up.
        QObject::connect(
            &dialog, &QFileDialog::filterSelected, &dialog,
            [&dialog](const QString& filter) { dialog.setDefaultSuffix(DefaultSuffixOf(filter)); });
    }
    if (!question.proposed.isEmpty()) {
        const QFileInfo proposed(question.proposed);
        dialog.setDirectory(proposed.absolutePath());
        dialog.selectFile(proposed.fileName());
    }
    // Cancel or closing the dialog gives an empty string, the same answer a handler gives for a
    // cancel.
    if (dialog.exec() != QDialog::Accepted) return QString();
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : QFileInfo(chosen.first()).absoluteFilePath();
}

}  // namespace

QString ChooseFile(QWidget* owner, const FileQuestion& question) {
    // A handler replaces the dialog entirely, and its answer is returned unchanged.
    if (Handler()) return Handler()(owner, question);
    return RunFileDialog(owner, question);
}

void SetFileChooserHandler(FileChooserHandler handler) { Handler() = std::move(handler); }

QString DefaultSuffixOf(const QString& filter) {
    // The first pattern in the parentheses, when it is "*." and a plain extension.
    static const QRegularExpression firstPattern(QStringLiteral("\\(\\s*\\*\\.([^\\s*?\\[\\])]+)"));
    // "Logs (*.log *.txt)" gives log, because the capture stops at the space; "(*.*)" does not
    // match, because the capture needs one character that is not *.
    const QRegularExpressionMatch match = firstPattern.match(filter);
    return match.hasMatch() ? match.captured(1) : QString();
}

}  // namespace velmaro
