// SPDX-License-Identifier: MIT
#include "fault_plan.hpp"

#include <cstdio>
#include <functional>
#include <vector>

namespace soak {

namespace {

using std::chrono::milliseconds;

std::string hexByte(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

}  // namespace

FaultPlan::FaultPlan(uint64_t seed, LinkKind link) : link_(link), random_(seed) {}

int FaultPlan::between(int min, int max) {
    return std::uniform_int_distribution<int>(min, max)(random_);
}

milliseconds FaultPlan::pause(milliseconds min, milliseconds max) {
    return milliseconds(between(static_cast<int>(min.count()), static_cast<int>(max.count())));
}

Fault FaultPlan::next() {
    struct Choice {
        int weight;
        std::function<Fault()> make;
    };
    std::vector<Choice> choices{
        // A brown-out: reads go on succeeding with the chip at its reset values.
        {4,
         [] {
             return Fault{"reset", "reset", "", milliseconds(0)};
         }},
        {2,
         [this] {
             return Fault{"silence", "silent on", "silent off", milliseconds(between(200, 3000))};
         }},
        {2,
         [this] {
             return Fault{"nak-burst", "fail " + std::to_string(between(1, 40)) + " nak", "",
                          milliseconds(0)};
         }},
        {1,
         [this] {
             const int percent = between(5, 50);
             return Fault{"nak-share",
                          "fault-rate 0." + std::to_string(percent / 10) +
                              std::to_string(percent % 10) + " nak",
                          "fault-rate 0", milliseconds(between(1000, 4000))};
         }},
        {2,
         [this] {
             return Fault{"link-gone", "link off", "link on", milliseconds(between(300, 3000))};
         }},
        // Transient failures, which must never cost the chip a reset: a few NAKs in a row,
        // a fifth of the transfers NAKed for seconds (a Raspberry Pi's I2C under the chip's
        // clock stretching) and a chip silent for 100 ms.
        {2,
         [this] {
             return Fault{"nak-2-9", "fail " + std::to_string(between(2, 9)) + " nak", "",
                          milliseconds(0)};
         }},
        {3,
         [this] {
             return Fault{"nak-20pct", "fault-rate 0.20 nak", "fault-rate 0",
                          milliseconds(between(1000, 4000))};
         }},
        {2,
         [] {
             return Fault{"silent-100ms", "silent on", "silent off", milliseconds(100)};
         }},
        // Outputs that stop updating while the chip answers: only the driver's reset ends
        // them (after about a second of identical samples); the unfreeze at the end is a
        // safety net for the rest of the run and changes nothing on a chip reset meanwhile.
        {2,
         [] {
             return Fault{"freeze-outputs", "freeze-outputs", "unfreeze", milliseconds(6000)};
         }},
    };
    if (link_ == LinkKind::Uart) {
        const std::vector<Choice> uart_only{
            // The chip busy computing fusion: every request answered EE 07 for a while.
            {3,
             [this] {
                 const int ms = between(50, 1000);
                 return Fault{"uart-busy", "uart-busy " + std::to_string(ms), "uart-busy 0",
                              milliseconds(ms)};
             }},
            // Every failure status of the chip's UART protocol (0x01 is a write's success).
            {2,
             [this] {
                 return Fault{"error-status",
                              "uart-status " + hexByte(between(0x02, 0x0B)) + " " +
                                  std::to_string(between(1, 5)),
                              "", milliseconds(0)};
             }},
            {2,
             [this] {
                 return Fault{"wrong-length", "wrong-length " + std::to_string(between(1, 3)), "",
                              milliseconds(0)};
             }},
            {2,
             [this] {
                 return Fault{"wrong-header",
                              "fail " + std::to_string(between(1, 3)) + " wrong-header reads", "",
                              milliseconds(0)};
             }},
            {2,
             [this] {
                 return Fault{"truncated",
                              "fail " + std::to_string(between(1, 3)) + " truncated reads", "",
                              milliseconds(0)};
             }},
            {1,
             [this] {
                 const char* kinds[] = {"wrong-length", "wrong-header", "truncated"};
                 return Fault{"malformed-share",
                              "fault-rate 0.0" + std::to_string(between(2, 9)) + " " +
                                  kinds[between(0, 2)] + " reads",
                              "fault-rate 0", milliseconds(between(1000, 4000))};
             }},
        };
        choices.insert(choices.end(), uart_only.begin(), uart_only.end());
    }
    int total = 0;
    for (const Choice& choice : choices) {
        total += choice.weight;
    }
    int pick = between(1, total);
    std::size_t chosen = 0;
    while (chosen + 1 < choices.size() && (pick -= choices[chosen].weight) > 0) {
        ++chosen;
    }
    Fault fault = choices[chosen].make();
    fault.workers_only = between(0, 1) == 1;
    return fault;
}

}  // namespace soak
