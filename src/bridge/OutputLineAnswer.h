#pragma once
// What an RFC 2217 client is told about DTR or RTS after asking to set it,
// from what the port said to the set and to the read back that follows.
// Pure: ComPortLink makes the calls, this decides.
//
// A device without modem lines (a pseudo-terminal) refuses both calls with
// ENOTTY or EINVAL: there the client's word stands, as there is nothing to
// contradict it. A real port that refused the set (EIO from an adapter that
// went bad, EINVAL from a driver that still reports its lines) is no such
// device: the refusal is told, and the answer is what the port has.
namespace velmaro {

struct OutputLineAnswer {
    bool on = false;
    // The device has no modem lines: later answers repeat what was set.
    bool withoutModemLines = false;
    // The set failed on a device that has the lines: tell the user.
    bool refused = false;
};

// asked: the state the client asked for; setError, readError: 0 or the
// errno of the set and of the read back; readOn: the line in the read back;
// before: what the client was last told.
OutputLineAnswer AnswerOutputLine(bool asked, int setError, int readError, bool readOn,
                                  bool before);

}  // namespace velmaro
