// SPDX-License-Identifier: MIT
#include "fault_injector.hpp"

#include <stdexcept>

namespace bno055sim {
namespace {

// Both setters validate before they store anything, so a throw leaves the earlier settings intact.
// draw then tries the counted fault before the random one, each filtered by transfer kind.
void requireFailure(const Fault& fault) {
    if (fault.result == BusResult::Ok) {
        throw std::invalid_argument("an injected fault must not have the result Ok");
    }
}

bool appliesTo(const Fault& fault, TransferKind kind) {
    switch (fault.applies) {
        case Fault::Applies::Reads:
            return kind == TransferKind::Read;
        case Fault::Applies::Writes:
            return kind == TransferKind::Write;
        case Fault::Applies::Any:
            break;
    }
    return true;
}

}  // namespace

void FaultInjector::failNext(int count, const Fault& fault) {
    if (count < 0) throw std::invalid_argument("failNext needs a count of 0 or more");
    requireFailure(fault);
    next_count_ = count;
    next_fault_ = fault;
}

void FaultInjector::setRate(double share, const Fault& fault) {
    // The negated range test also rejects NaN, for which both comparisons are false.
    if (!(share >= 0.0 && share <= 1.0)) {
        throw std::invalid_argument("setFaultRate needs a share between 0 and 1");
    }
    requireFailure(fault);
    share_ = share;
    rate_fault_ = fault;
}

std::optional<Fault> FaultInjector::draw(TransferKind kind) {
    if (next_count_ > 0 && appliesTo(next_fault_, kind)) {
        // Only a matching transfer uses up the count; a read leaves a queued write fault waiting.
        --next_count_;
        return next_fault_;
    }
    if (share_ > 0.0 && appliesTo(rate_fault_, kind)) {
        // Values lie in [0, 1), so a share of 1 hits each matching transfer that gets here.
        if (std::uniform_real_distribution<double>(0.0, 1.0)(random_) < share_) return rate_fault_;
    }
    return std::nullopt;
}

}  // namespace bno055sim
