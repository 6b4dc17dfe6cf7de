// Unread counts of the feed tree: the record each count job carries, and the filter helpers the counts
// and the headline refresh share. The frame's methods (update_unreadcount, VCLProcCallBack,
// update_unreadcount2, paint_unreadcount, the full recount) are in unreadcounts.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helperThreadMod.h"
#include "kelpo_Struct.h"

struct TFeedTreeNode;

namespace kelpo {
class TFilter;
} // namespace kelpo

// One count job's node and how its result is to be used.
class tnodeobject final : public TJobObject {
public:
    TFeedTreeNode *Node = nullptr;
    int32_t FeedId = -1;   // the feed the recount was asked for, -1 for all
    int32_t CountHint = 0; // negative: nodes whose count is 0 are skipped unless forced
    bool MarkNew = false;  // an increase is signalled
    bool FoldersOnly = false;
    bool Force = false;              // the node is updated even when its count is unchanged
    std::weak_ptr<const int> Handle; // the node's; expired once the node is gone
    // What the helper thread counts: a copy of a filter the tree owns (the tree's may change or go
    // meanwhile); nil when the job owns its filter.
    std::unique_ptr<kelpo::TFilter> CountFilter;
};

namespace unreadcounts {

// At most this many ids go into one IN list: the database refuses more than 1,500.
inline constexpr size_t kIdsPerCount = 1400;

// The ids in chunks of at most kIdsPerCount, in their order.
std::vector<kelpo::TDynIntArray> Chunks(const kelpo::TDynIntArray &ids);

// A condition node: field, operator 13 (in) or another, data type 2 (integer), the values.
kelpo::TFilter *IntegerCondition(const std::string &field, uint8_t op,
                                 const std::vector<std::string> &values);

// An AND joiner node.
kelpo::TFilter *AndJoiner();

} // namespace unreadcounts

// The read-status conditions "= 0" of the filter's first two levels become "in (0, 1)": the filter then
// matches its articles whatever their read state.
void changefilterforunreadcountcomputing(kelpo::TFilter *&filter);
