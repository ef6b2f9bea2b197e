#include "RecordFramer.h"

#include <utility>

namespace vantrel::relayclient {

RecordFramer::RecordFramer(Sink sink) : sink_(std::move(sink)) {}

void RecordFramer::reset() {
    pending_.clear();
    depth_ = 0;
    inString_ = false;
    escaped_ = false;
    overlong_ = false;
}

void RecordFramer::finish(bool isObject) {
    if (!pending_.empty() || overlong_) {
        sink_(pending_, isObject && !overlong_);
    }
    reset();
}

void RecordFramer::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            // No record holds a line end, so whatever is open here is finished (or broken).
            finish(false);
            continue;
        }
        if (pending_.empty() && !overlong_ && (c == ' ' || c == '\t')) {
            continue; // white space between records is no piece
        }
        if (depth_ == 0 && c == '{' && (!pending_.empty() || overlong_)) {
            finish(false); // text before an object is a bad piece of its own
        }
        if (!overlong_) {
            if (pending_.size() >= kMaxPiece) {
                overlong_ = true; // bound memory: report it once when it ends
                pending_.clear();
            } else {
                pending_.push_back(c);
            }
        }
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            continue;
        }
        if (depth_ > 0 && c == '"') {
            inString_ = true;
        } else if (c == '{') {
            ++depth_;
        } else if (c == '}' && depth_ > 0) {
            if (--depth_ == 0) {
                finish(true);
            }
        }
    }
}

} // namespace vantrel::relayclient
