#pragma once
// The desktop's trace entry, in the context menu of the serial receive
// settings group and in the tray icon's menu: it starts a trace into a file
// the user chooses while none runs, and stops the one running. Its text
// follows the form's trace, both when the trace starts or stops and each time
// its menu opens (a trace whose disk filled up has ended by itself).
// UI thread only.
class QMenu;

namespace velmaro {

class CVelmaroView;

inline constexpr char kStartTraceItem[] = "保存收发记录…";
inline constexpr char kStopTraceItem[] = "停止收发记录";
// The entry's object name, for tests and style sheets.
inline constexpr char kTraceAction[] = "trace";

// Adds the entry to `menu`, after a separator from what it holds already.
void AddTraceEntry(QMenu* menu, CVelmaroView& view);

}  // namespace velmaro
