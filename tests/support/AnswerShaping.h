// How a test's simulated system shapes its answers on the wire: split into
// small pieces, the first two joined into one write, or late. Device doubles
// of every transport take it, so the same cases run against each.
#pragma once

#include <chrono>
#include <cstddef>

namespace QelTest {

struct AnswerShaping {
    std::size_t split_chunk = 0;             // > 0: each answer goes out in pieces this big
    std::chrono::milliseconds split_gap{3};  // between the pieces
    bool join_first_pair = false;            // the first two answers leave in one write
    std::chrono::milliseconds delay{0};      // before every answer
};

}  // namespace QelTest
