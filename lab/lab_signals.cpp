// lab_signals: the names of the kinds of signal (the evaluation is inline in
// lab_signals.h).
#include "lab_signals.h"

namespace lab {

const char* signal_kind_name(signal_kind kind) {
    switch (kind) {
        case signal_kind::constant: return "constant";
        case signal_kind::drift: return "drift";
        case signal_kind::sine: return "sine";
        case signal_kind::steps: return "steps";
        case signal_kind::walk: return "walk";
        case signal_kind::noise: return "noise";
        case signal_kind::stuck: return "stuck";
    }
    return "?";
}

}  // namespace lab
