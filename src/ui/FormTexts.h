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

// The send panel.
inline constexpr char kSendPanelTitle[] = "发送数据";
inline constexpr char kSendPanelEntry[] = "发送数据…";
inline constexpr char kSendButton[] = "发送";
inline constexpr char kSendFileButton[] = "发送文件…";
inline constexpr char kHexSend[] = "十六进制";
inline constexpr char kSendToSerial[] = "串口";
inline constexpr char kSendToNetwork[] = "网络";
inline constexpr char kSendTarget[] = "发送到";
inline constexpr char kLineEnding[] = "行尾";
inline constexpr char kNoLineEnding[] = "无";
inline constexpr char kAppendCrc[] = "附加 Modbus CRC-16";
inline constexpr char kRepeatEvery[] = "每隔";
inline constexpr char kRepeatUnit[] = "毫秒重复";
// %1: the group, %2: the character that is not a hex digit.
inline constexpr char kHexNotDigit[] = "十六进制数据有误：“%1”中的“%2”不是十六进制数字！";
inline constexpr char kHexOddDigits[] = "十六进制数据有误：“%1”少了一位，每个字节要两位数字！";
inline constexpr char kNothingToSend[] = "没有要发送的数据！";
inline constexpr char kSerialNotOpen[] = "串口未打开，请先打开串口！";
inline constexpr char kLinkNotStarted[] = "网络未启动，请先启动通信！";
inline constexpr char kNoNetworkPeer[] = "网络对方未连接，数据未发送！";
inline constexpr char kSerialSendFailed[] = "串口发送失败，请检查！";
// The port has not taken the lines sent before (flow control, a slow line).
inline constexpr char kSerialSendBusy[] = "串口还在发送前面的数据，请稍后再发！";
inline constexpr char kNetworkSendFailed[] = "网络发送失败，请检查！";
// %1: the file, %2: the reason.
inline constexpr char kSendFileFailed[] = "发送文件失败：%1：%2";
inline constexpr char kFileTooLarge[] = "文件超过 16 MiB";
inline constexpr char kStopSendingFile[] = "停止发送";

}  // namespace velmaro::text
