#include "server/ClientInputFramer.h"

namespace relay {

ClientInputFramer::ClientInputFramer(std::size_t maxLineLength, std::size_t maxCarriedBlock)
    : maxLineLength_(maxLineLength), maxCarriedBlock_(maxCarriedBlock) {}

void ClientInputFramer::push(std::string_view arrival) {
    if (arrival.empty()) {
        return;
    }
    arrivals_.emplace_back(arrival);
    pendingBytes_ += arrival.size();
}

std::optional<std::string> ClientInputFramer::next(bool configured) {
    if (lineTooLong_) {
        return std::nullopt;
    }
    return configured ? nextLine() : nextBlock();
}

std::optional<std::string> ClientInputFramer::nextBlock() {
    for (;;) {
        std::string block;
        if (!line_.empty()) {
            // Bytes left behind a line that unconfigured the client arrived as one stretch.
            block = std::move(line_);
            line_.clear();
        } else if (!arrivals_.empty()) {
            block = std::move(arrivals_.front());
            arrivals_.pop_front();
        } else {
            return std::nullopt;
        }
        pendingBytes_ -= block.size();
        if (!carry_.empty()) {
            pendingBytes_ -= carry_.size();
            block.insert(0, carry_);
            carry_.clear();
        }

        // The unfinished object, if any: the first "{" after the last "}".
        const auto lastClose = block.rfind('}');
        const auto open = block.find('{', lastClose == std::string::npos ? 0 : lastClose + 1);
        if (open == std::string::npos || block.size() - open > maxCarriedBlock_) {
            return block;
        }
        carry_ = block.substr(open);
        pendingBytes_ += carry_.size();
        block.resize(open);
        if (!block.empty()) {
            return block;
        }
    }
}

std::optional<std::string> ClientInputFramer::nextLine() {
    if (!carry_.empty()) {
        // An object left unfinished before the client was configured starts its first line.
        line_.insert(0, carry_);
        carry_.clear();
    }
    std::size_t searchFrom = 0;
    for (;;) {
        const auto end = line_.find("\r\n", searchFrom);
        if (end != std::string::npos) {
            std::string line = line_.substr(0, end + 2);
            line_.erase(0, end + 2);
            pendingBytes_ -= line.size();
            return line;
        }
        if (line_.size() > maxLineLength_) {
            lineTooLong_ = true;
            return std::nullopt;
        }
        if (arrivals_.empty()) {
            return std::nullopt;
        }
        // A CR at the end of what is held may pair with an LF at the front of the next arrival.
        searchFrom = line_.empty() ? 0 : line_.size() - 1;
        line_ += arrivals_.front();
        arrivals_.pop_front();
    }
}

} // namespace relay
