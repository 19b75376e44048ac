#pragma once
// Captions that the commands read back, and the messages of the form.
namespace velmaro::text {

inline constexpr char kOpenSerial[] = "打开串口";
inline constexpr char kCloseSerial[] = "关闭串口";
inline constexpr char kStartLink[] = "启动通信";
inline constexpr char kStopLink[] = "断开通信";

inline constexpr char kEnterInteger[] = "Enter an integer.";
inline constexpr char kEnterPositiveInteger[] = "Enter a positive integer.";
// A port is 16 bits: a larger number would open a port the user never typed.
inline constexpr char kEnterPort[] = "Enter an integer between 0 and 65535.";
inline constexpr char kHostNameError[] = "Error when getting local host name";
inline constexpr char kHostLookupError[] = "Yow!Bad host lookup.";
// Followed by the system's reason.
inline constexpr char kLinkStartFailed[] = "启动通信失败：";

}  // namespace velmaro::text
