// Two containers that any thread may use: a circular doubly linked list of untyped items and an
// unbalanced binary search tree keyed by a 32-bit integer. Neither looks inside its items; each
// disposes of an item through its callback when the item's node goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

namespace kelpo {

// Disposes of an item when its node is deleted or cleared.
using TFreeItemEvent = std::function<void(void *item)>;
// Returns true for the item searched; context is the object on whose behalf the search runs.
using TRoundListMatch = std::function<bool(void *context, void *item, void *key)>;

struct TRoundListNode {
    void *Item = nullptr;
    bool Taken = false;
    TRoundListNode *Prev = nullptr;
    TRoundListNode *Next = nullptr;
};
using PRoundListNode = TRoundListNode *;

// Every operation holds one recursive lock for its whole run, so operations never overlap and a
// callback of the list (free-item callback, match function) may call the list again on its thread.
class TIRoundList {
public:
    explicit TIRoundList(TFreeItemEvent onFreeItem = nullptr);
    virtual ~TIRoundList();
    TIRoundList(const TIRoundList &) = delete;
    TIRoundList &operator=(const TIRoundList &) = delete;

    // The node after node; nullptr for nullptr and for the tail (a walk from the head ends there).
    virtual PRoundListNode Next(PRoundListNode node);
    // Appends after the tail, or puts before the head when atHead.
    virtual void Add(void *item, bool atHead = false);
    // Unlinks the node, disposes of its item, frees it and sets node to nullptr.
    virtual void Delete(PRoundListNode &node);
    // The first node from the head for which match(context, item, key) is true; nullptr after a full round.
    virtual PRoundListNode Find(void *key, void *context, const TRoundListMatch &match);
    // Frees every node from the head to the tail, disposing of each item.
    virtual void Clear();

    // The count has its own lock: it may be read while another thread works on the list.
    int32_t GetCount() const;
    void SetCount(int32_t n);
    // The head, marked taken; nullptr when the list is empty or the head is already taken. The node
    // stays in the list until its owner deletes it.
    PRoundListNode TakeFirst();

    PRoundListNode Head() const;
    PRoundListNode Tail() const;
    void SetOnFreeItem(TFreeItemEvent onFreeItem);

private:
    void addCount(int32_t delta);

    mutable std::recursive_mutex lock_;
    mutable std::shared_mutex countLock_;
    int32_t count_ = 0;
    PRoundListNode head_ = nullptr;
    PRoundListNode tail_ = nullptr;
    TFreeItemEvent onFreeItem_;
};

struct TUbinaryTreeNode {
    int32_t Key = 0;
    void *Data = nullptr;
    // The root is its own parent.
    TUbinaryTreeNode *Parent = nullptr;
    TUbinaryTreeNode *Left = nullptr;
    TUbinaryTreeNode *Right = nullptr;
};
using PUbinaryTreeNode = TUbinaryTreeNode *;

// Given at creation and kept with the tree; the tree itself never calls it.
using TUbinaryTreeNodeEvent = std::function<void(PUbinaryTreeNode node)>;
// Disposes of a node's data whenever the node is removed.
using TFreeDataEvent = std::function<void(void *data)>;

class TUbinaryTree {
public:
    explicit TUbinaryTree(TUbinaryTreeNodeEvent onNode = nullptr, TFreeDataEvent onFreeData = nullptr);
    virtual ~TUbinaryTree();
    TUbinaryTree(const TUbinaryTree &) = delete;
    TUbinaryTree &operator=(const TUbinaryTree &) = delete;

    // Hangs a new leaf for the key; a key already present raises EAbort and the tree is unchanged.
    virtual PUbinaryTreeNode Insert(int32_t key, void *data);
    virtual PUbinaryTreeNode Find(int32_t key);
    // Nothing for nullptr; else removes the node, disposes of its data, frees it, sets node to nullptr.
    virtual void Delete(PUbinaryTreeNode &node);
    // Frees all nodes, each subtree after its children (right subtree, left subtree, node).
    void Clear();

    PUbinaryTreeNode Root() const;
    const TUbinaryTreeNodeEvent &OnNode() const { return onNode_; }

private:
    mutable std::recursive_mutex lock_;
    PUbinaryTreeNode root_ = nullptr;
    TUbinaryTreeNodeEvent onNode_;
    TFreeDataEvent onFreeData_;
};

} // namespace kelpo
