#pragma once
// Captions that the commands read back, and the messages of the form.
namespace velmaro::text {

inline constexpr char kOpenSerial[] = "打开串口";
inline constexpr char kCloseSerial[] = "关闭串口";
inline constexpr char kStartLink[] = "启动通信";
inline constexpr char kStopLink[] = "断开通信";
// The link button while a TCP client's first connect is under way: a press
// gives it up.
inline constexpr char kCancelConnect[] = "取消连接";

// The top strip's left text when all is well, and what it says instead
// while a side is not working (the tray icon's tooltip says the same).
inline constexpr char kDescription[] = "串口与网络（UDP / TCP）之间双向透明传输数据，原样转发";
inline constexpr char kSerialGoneLine[] = "串口已断开，等待重新连接…";
// %1: whole seconds until the next connect.
inline constexpr char kLinkDownLine[] = "连接已断开，%1 秒后重连";
inline constexpr char kLinkReconnectingLine[] = "连接已断开，正在重新连接…";
inline constexpr char kStateLineSeparator[] = "；";
// What a working link is doing; %1, %2: address:port.
inline constexpr char kListeningLine[] = "正在监听 %1";
inline constexpr char kClientLine[] = "客户端 %1 已连接";
// %1: how many clients; %2: where the server listens.
inline constexpr char kClientsLine[] = "%1 个客户端已连接（监听 %2）";
inline constexpr char kConnectedToLine[] = "已连接到 %1";
inline constexpr char kUdpLine[] = "UDP %1 ⇄ %2";
// Beside the strip while a TCP client waits to connect again.
inline constexpr char kReconnectNow[] = "立即重连";

inline constexpr char kEnterInteger[] = "Enter an integer.";
inline constexpr char kEnterPositiveInteger[] = "Enter a positive integer.";
// A port is 16 bits: a larger number would open a port the user never typed.
inline constexpr char kEnterPort[] = "Enter an integer between 0 and 65535.";
inline constexpr char kHostNameError[] = "Error when getting local host name";
inline constexpr char kHostLookupError[] = "Yow!Bad host lookup.";
// Followed by the system's reason.
inline constexpr char kLinkStartFailed[] = "启动通信失败：";
// A capture that cannot start: %1 the save box's caption, %2 its stream, as
// the pane's group names it (two boxes share each caption); then the file
// and the system's reason.
inline constexpr char kCaptureFailed[] = "%1（%2）失败：";

}  // namespace velmaro::text
