#include "bridge/OutputLineAnswer.h"

#include "transport/SerialPortControl.h"

namespace velmaro {

OutputLineAnswer AnswerOutputLine(bool asked, int setError, int readError, bool readOn,
                                  bool before) {
    OutputLineAnswer answer;
    if (setError != 0 && NoModemLines(setError) && readError != 0 && NoModemLines(readError)) {
        answer.on = asked;
        answer.withoutModemLines = true;
        return answer;
    }
    answer.refused = setError != 0;
    if (readError == 0) {
        answer.on = readOn;
    } else {
        // Nothing to read back: what the set did, as far as it is known.
        answer.on = setError == 0 ? asked : before;
    }
    return answer;
}

}  // namespace velmaro
