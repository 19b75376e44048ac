#pragma once
// The numbers of the main form's controls and of its two refresh timers: the
// commands address the controls by these numbers.
#include <array>

#include "bridge/MonitorStream.h"

namespace velmaro::control {

// Monitor panes.
inline constexpr int kSerialRxPane = 1000;
inline constexpr int kNetTxPane = 1001;
inline constexpr int kSerialTxPane = 1002;
inline constexpr int kNetRxPane = 1003;

// Serial parameters.
inline constexpr int kPortList = 1004;
inline constexpr int kBaudRateList = 1005;
inline constexpr int kDataBitsList = 1006;
inline constexpr int kStopBitsList = 1007;
inline constexpr int kParityList = 1008;
inline constexpr int kFlowControlList = 1009;
inline constexpr int kSerialButton = 1010;

// Network parameters.
inline constexpr int kLinkButton = 1011;
inline constexpr int kProtocolList = 1012;
inline constexpr int kLocalPortBox = 1013;
inline constexpr int kLocalAddressField = 1014;
inline constexpr int kAutoLocalAddressBox = 1015;
inline constexpr int kTargetPortBox = 1016;
inline constexpr int kTargetAddressField = 1017;

// Per-stream settings.
inline constexpr int kSerialRxSaveBox = 1018;
inline constexpr int kSerialRxClearButton = 1019;
inline constexpr int kSerialRxHexBox = 1024;
inline constexpr int kSerialRxPauseBox = 1025;
inline constexpr int kSerialTxSaveBox = 1026;
inline constexpr int kSerialTxHexBox = 1027;
inline constexpr int kSerialTxPauseBox = 1028;
inline constexpr int kSerialTxClearButton = 1029;
inline constexpr int kNetTxSaveBox = 1030;
inline constexpr int kNetTxHexBox = 1031;
inline constexpr int kNetTxPauseBox = 1032;
inline constexpr int kNetTxClearButton = 1033;
inline constexpr int kNetRxSaveBox = 1034;
inline constexpr int kNetRxHexBox = 1035;
inline constexpr int kNetRxPauseBox = 1036;
inline constexpr int kNetRxClearButton = 1037;

// Counters and the bottom buttons.
inline constexpr int kSerialRxCounter = 1020;
inline constexpr int kResetCountersButton = 1021;
inline constexpr int kNetTxCounter = 1045;
inline constexpr int kNetRxCounter = 1046;
inline constexpr int kSerialTxCounter = 1047;
inline constexpr int kClearAllButton = 1048;

// The top strip's left text: the program's description, or what is not
// working while a side is down.
inline constexpr int kStateLine = 1049;
// Beside the strip while a TCP client waits to connect again: connect now.
inline constexpr int kReconnectNowButton = 1050;

// Refresh timers and their period.
inline constexpr int kSerialRefreshTimer = 22222;
inline constexpr int kNetworkRefreshTimer = 33333;
inline constexpr int kRefreshPeriodMs = 200;

// The controls that belong to one monitored stream.
struct StreamControls {
    StreamId stream;
    int pane;
    int saveBox;
    int hexBox;
    int pauseBox;
    int clearButton;
    int counterBox;
};

inline constexpr std::array<StreamControls, kStreamCount> kStreamControls = {{
    {StreamId::SerialRx, kSerialRxPane, kSerialRxSaveBox, kSerialRxHexBox, kSerialRxPauseBox,
     kSerialRxClearButton, kSerialRxCounter},
    {StreamId::SerialTx, kSerialTxPane, kSerialTxSaveBox, kSerialTxHexBox, kSerialTxPauseBox,
     kSerialTxClearButton, kSerialTxCounter},
    {StreamId::NetTx, kNetTxPane, kNetTxSaveBox, kNetTxHexBox, kNetTxPauseBox, kNetTxClearButton,
     kNetTxCounter},
    {StreamId::NetRx, kNetRxPane, kNetRxSaveBox, kNetRxHexBox, kNetRxPauseBox, kNetRxClearButton,
     kNetRxCounter},
}};

inline constexpr const StreamControls& ControlsOf(StreamId stream) {
    return kStreamControls[static_cast<int>(stream)];
}

// Tab order of the form.
inline constexpr std::array<int, 39> kTabOrder = {
    kSerialRxPane,
    kNetTxPane,
    kSerialTxPane,
    kNetRxPane,
    kPortList,
    kBaudRateList,
    kDataBitsList,
    kStopBitsList,
    kParityList,
    kFlowControlList,
    kSerialButton,
    kLinkButton,
    kProtocolList,
    kLocalPortBox,
    kLocalAddressField,
    kTargetPortBox,
    kTargetAddressField,
    kSerialRxSaveBox,
    kSerialRxHexBox,
    kSerialRxPauseBox,
    kSerialRxClearButton,
    kSerialTxSaveBox,
    kSerialTxHexBox,
    kSerialTxPauseBox,
    kSerialTxClearButton,
    kNetTxSaveBox,
    kNetTxHexBox,
    kNetTxPauseBox,
    kNetTxClearButton,
    kNetRxSaveBox,
    kNetRxHexBox,
    kNetRxPauseBox,
    kNetRxClearButton,
    kSerialRxCounter,
    kNetTxCounter,
    kNetRxCounter,
    kSerialTxCounter,
    kResetCountersButton,
    kClearAllButton,
};

}  // namespace velmaro::control
