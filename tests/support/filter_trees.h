// Filter trees built by hand for the engine's tests: a condition node and a node joining others.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "kelpo_Filters.h"

namespace testsupport {

inline kelpo::TFilter *Cond(const std::string &field, uint8_t op, uint8_t dt,
                            const std::vector<std::string> &values) {
    auto *n = new kelpo::TFilter(nullptr, false, true);
    n->Field = field;
    n->Operator = op;
    n->DataType = dt;
    for (const auto &v : values)
        n->AddValue(v);
    return n;
}

inline kelpo::TFilter *Join(uint8_t op, std::initializer_list<kelpo::TFilter *> children = {}) {
    auto *n = new kelpo::TFilter(nullptr, false, true);
    n->Operator = op;
    for (kelpo::TFilter *c : children)
        n->Children.Add(c);
    return n;
}

} // namespace testsupport
