#include "vokQueueUnit.h"

#include "kelpo_Msg.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelpo {

// ---------------------------------------------------------------------------------------------
// TIRoundList

TIRoundList::TIRoundList(TFreeItemEvent onFreeItem) : onFreeItem_(std::move(onFreeItem)) {}

TIRoundList::~TIRoundList() {
    // A free-item callback may add to the list while it is cleared; a few rounds catch those too.
    for (int round = 0; round < 8 && Head() != nullptr; ++round) {
        try {
            Clear();
        } catch (...) {
            // A failing free-item callback must not escape a destructor; the nodes are freed anyway.
        }
    }
}

int32_t TIRoundList::GetCount() const {
    std::shared_lock<std::shared_mutex> guard(countLock_);
    return count_;
}

void TIRoundList::SetCount(int32_t n) {
    std::unique_lock<std::shared_mutex> guard(countLock_);
    count_ = n;
}

void TIRoundList::addCount(int32_t delta) {
    std::unique_lock<std::shared_mutex> guard(countLock_);
    count_ += delta;
}

PRoundListNode TIRoundList::Head() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return head_;
}

PRoundListNode TIRoundList::Tail() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return tail_;
}

void TIRoundList::SetOnFreeItem(TFreeItemEvent onFreeItem) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    onFreeItem_ = std::move(onFreeItem);
}

PRoundListNode TIRoundList::Next(PRoundListNode node) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (node == nullptr || node == tail_)
        return nullptr;
    return node->Next;
}

void TIRoundList::Add(void *item, bool atHead) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto *node = new TRoundListNode;
    node->Item = item;
    if (head_ == nullptr) {
        node->Prev = node;
        node->Next = node;
        head_ = tail_ = node;
    } else {
        node->Prev = tail_;
        node->Next = head_;
        tail_->Next = node;
        head_->Prev = node;
        if (atHead)
            head_ = node;
        else
            tail_ = node;
    }
    addCount(1);
}

PRoundListNode TIRoundList::TakeFirst() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (head_ == nullptr || head_->Taken)
        return nullptr;
    head_->Taken = true;
    return head_;
}

PRoundListNode TIRoundList::Find(void *key, void *context, const TRoundListMatch &match) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!match)
        return nullptr;
    // The tail is read again after each call: a match function may append to the list. It must not
    // delete the node it is looking at.
    for (PRoundListNode node = head_; node != nullptr; node = node->Next) {
        if (match(context, node->Item, key))
            return node;
        if (node == tail_)
            break;
    }
    return nullptr;
}

void TIRoundList::Delete(PRoundListNode &node) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    PRoundListNode victim = node;
    if (victim == nullptr)
        return;
    if (victim->Prev == nullptr)
        throw Exception("Previous item was not found ! ");

    if (victim == head_ && victim == tail_) {
        head_ = tail_ = nullptr;
    } else {
        victim->Prev->Next = victim->Next;
        victim->Next->Prev = victim->Prev;
        if (victim == head_)
            head_ = victim->Next;
        if (victim == tail_)
            tail_ = victim->Prev;
    }
    // Unlinked before the callback runs, so a nested call from it sees a consistent list; a second
    // Delete of the same node from there fails on the missing link instead of corrupting the ring.
    victim->Prev = victim->Next = nullptr;

    std::exception_ptr failure;
    if (onFreeItem_) {
        try {
            onFreeItem_(victim->Item);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    delete victim;
    node = nullptr;
    addCount(-1);
    if (failure)
        std::rethrow_exception(failure);
}

void TIRoundList::Clear() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (head_ == nullptr)
        return;
    // Detach the whole ring first: callbacks may use the (now empty) list, and nodes still waiting
    // to be freed have no previous link, so a nested Delete of one of them fails cleanly.
    std::vector<PRoundListNode> nodes;
    PRoundListNode node = head_;
    for (;;) {
        nodes.push_back(node);
        if (node == tail_)
            break;
        node = node->Next;
    }
    head_ = tail_ = nullptr;
    for (auto *n : nodes)
        n->Prev = n->Next = nullptr;

    std::exception_ptr failure;
    for (auto *n : nodes) {
        if (onFreeItem_) {
            try {
                onFreeItem_(n->Item);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        delete n;
        addCount(-1);
    }
    if (failure)
        std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------
// TUbinaryTree

namespace {
PUbinaryTreeNode leftmost(PUbinaryTreeNode node) {
    while (node->Left != nullptr)
        node = node->Left;
    return node;
}

// Hangs the left subtree of a removed node under the leftmost node of the subtree taking its place.
void hangLeftSubtree(PUbinaryTreeNode removed, PUbinaryTreeNode replacement) {
    if (removed->Left == nullptr)
        return;
    PUbinaryTreeNode m = leftmost(replacement);
    m->Left = removed->Left;
    removed->Left->Parent = m;
}
} // namespace

TUbinaryTree::TUbinaryTree(TUbinaryTreeNodeEvent onNode, TFreeDataEvent onFreeData)
    : onNode_(std::move(onNode)), onFreeData_(std::move(onFreeData)) {}

TUbinaryTree::~TUbinaryTree() {
    for (int round = 0; round < 8 && Root() != nullptr; ++round) {
        try {
            Clear();
        } catch (...) {
            // The nodes are freed even when a free-data callback fails.
        }
    }
}

PUbinaryTreeNode TUbinaryTree::Root() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return root_;
}

PUbinaryTreeNode TUbinaryTree::Insert(int32_t key, void *data) {
    PUbinaryTreeNode node = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        node = new TUbinaryTreeNode;
        node->Key = key;
        node->Data = data;
        if (root_ == nullptr) {
            node->Parent = node;
            root_ = node;
        } else {
            PUbinaryTreeNode at = root_;
            for (;;) {
                if (key == at->Key) {
                    delete node;
                    throw EAbort();
                }
                PUbinaryTreeNode &link = key < at->Key ? at->Left : at->Right;
                if (link == nullptr) {
                    link = node;
                    node->Parent = at;
                    break;
                }
                at = link;
            }
        }
    }
    std::this_thread::yield();
    return node;
}

PUbinaryTreeNode TUbinaryTree::Find(int32_t key) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    PUbinaryTreeNode at = root_;
    while (at != nullptr && at->Key != key)
        at = key < at->Key ? at->Left : at->Right;
    return at;
}

void TUbinaryTree::Delete(PUbinaryTreeNode &node) {
    if (node == nullptr)
        return;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        PUbinaryTreeNode n = node;
        if (n == root_) {
            if (n->Right != nullptr) {
                root_ = n->Right;
                hangLeftSubtree(n, root_);
            } else {
                root_ = n->Left;
            }
            if (root_ != nullptr)
                root_->Parent = root_;
        } else {
            PUbinaryTreeNode parent = n->Parent;
            const bool isLeft = parent != nullptr && parent != n && parent->Left == n;
            const bool isRight = parent != nullptr && parent != n && parent->Right == n;
            KELPO_ASSERT(isLeft || isRight,
                         std::string("Unclear deleting condition: Tree damaged ? ") + std::to_string(n->Key));
            PUbinaryTreeNode replacement = n->Right;
            if (replacement != nullptr)
                hangLeftSubtree(n, replacement);
            else
                replacement = n->Left;
            if (replacement != nullptr)
                replacement->Parent = parent;
            (isRight ? parent->Right : parent->Left) = replacement;
        }
        n->Parent = n->Left = n->Right = nullptr;

        std::exception_ptr failure;
        if (onFreeData_) {
            try {
                onFreeData_(n->Data);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        delete n;
        node = nullptr;
        if (failure)
            std::rethrow_exception(failure);
    }
    std::this_thread::yield();
}

void TUbinaryTree::Clear() {
    std::string error;
    bool failed = false;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Iterative post-order (right subtree, left subtree, node): trees keyed by increasing numbers
        // degenerate into long chains, too deep for recursion.
        std::vector<PUbinaryTreeNode> order;
        std::vector<std::pair<PUbinaryTreeNode, bool>> stack;
        stack.emplace_back(root_, false);
        while (!stack.empty()) {
            auto [n, expanded] = stack.back();
            stack.pop_back();
            if (n == nullptr)
                continue;
            if (expanded) {
                order.push_back(n);
            } else {
                stack.emplace_back(n, true);
                stack.emplace_back(n->Left, false);
                stack.emplace_back(n->Right, false);
            }
        }
        root_ = nullptr;
        // Detached nodes have no parent: a nested Delete of one of them fails its check.
        for (auto *n : order)
            n->Parent = n->Left = n->Right = nullptr;
        for (auto *n : order) {
            if (onFreeData_) {
                try {
                    onFreeData_(n->Data);
                } catch (const std::exception &e) {
                    if (!failed)
                        error = e.what();
                    failed = true;
                } catch (...) {
                    if (!failed)
                        error = "unknown exception";
                    failed = true;
                }
            }
            delete n;
        }
    }
    std::this_thread::yield();
    if (failed)
        throw Exception("Error occurred when deleting nodes! " + error);
}

} // namespace kelpo
