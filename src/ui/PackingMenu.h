#pragma once
// The desktop's choices of how received serial bytes go to the network (the
// fixed tick, or the idle gap) and of the frame view of the panes: two
// checkable entries, in the context menu of the serial receive settings group
// and in the tray icon's menu, so that no control of the form moves. They
// show the document's state each time their menu opens, so a new document
// (Ctrl+N) shows its own defaults. UI thread only.
class QMenu;
class QWidget;

namespace velmaro {

class CVelmaroDoc;

inline constexpr char kIdleGapItem[] = "线路空闲时发送（按帧）";
inline constexpr char kFrameViewItem[] = "分帧显示（带时间）";
// Object names of the two entries, for tests and style sheets.
inline constexpr char kIdleGapAction[] = "idleGapPacking";
inline constexpr char kFrameViewAction[] = "frameView";

// Adds both entries to `menu`, after a separator from what it holds already.
void AddPackingEntries(QMenu* menu, CVelmaroDoc& doc);
// Gives the serial receive settings group of `form` a context menu with both
// entries; returns that menu (owned by the group), or nullptr without the group.
QMenu* InstallPackingMenu(QWidget* form, CVelmaroDoc& doc);

}  // namespace velmaro
