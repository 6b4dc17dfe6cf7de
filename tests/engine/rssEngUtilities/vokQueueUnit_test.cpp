/*
 * Exercises a ring-shaped list and a binary search tree, each first from one thread and then from
 * many at once. Both hold untyped pointers and pass them to a callback given at construction when
 * a node is deleted, the container is cleared or it is destroyed. Many tests therefore store small
 * integers as pointers and compare what the callback received with what is left inside. Delete
 * takes the caller's node pointer by reference, sets it to null on success and leaves it unchanged
 * when it throws. Callbacks may call back into their own container, and some tests here depend on
 * that.
 */
#include "vokQueueUnit.h"

#include "kelpo_Msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace kelpo;

namespace {

// Puts a number in place of a pointer; the result may be compared or turned back with untag but
// never dereferenced. tag(0) is a null pointer on the usual platforms.
void *tag(intptr_t v) {
    return reinterpret_cast<void *>(v);
}
intptr_t untag(void *p) {
    return reinterpret_cast<intptr_t>(p);
}

// Steps with the list's Next method, which gives null after the tail. Following the node's own
// Next link would go round the ring for ever. An empty list has a null head and gives an empty
// vector.
std::vector<intptr_t> walk(TIRoundList &list) {
    std::vector<intptr_t> out;
    for (PRoundListNode n = list.Head(); n != nullptr; n = list.Next(n))
        out.push_back(untag(n->Item));
    return out;
}

// Compares the pointers themselves and ignores the context, which may therefore be null.
bool equalsKey(void *, void *item, void *key) {
    return item == key;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TIRoundList

TEST(RoundList, AddAppendsAtTailOrPutsBeforeHeadAndWalkEndsAtTail) {
    TIRoundList list;
    list.Add(tag(2));
    list.Add(tag(3));
    // With true the item goes before the head, so 2, 3 turns into 1, 2, 3; the 4 added with false
    // goes to the end, just as without the argument.
    list.Add(tag(1), true);
    list.Add(tag(4), false);
    EXPECT_EQ(walk(list), (std::vector<intptr_t>{1, 2, 3, 4}));
    EXPECT_EQ(list.GetCount(), 4);
    EXPECT_EQ(list.Next(list.Tail()), nullptr);
    EXPECT_EQ(list.Next(nullptr), nullptr);
    // The ring is closed even though a walk stops at the tail.
    EXPECT_EQ(list.Tail()->Next, list.Head());
    EXPECT_EQ(list.Head()->Prev, list.Tail());
}

TEST(RoundList, SingleNodeIsItsOwnNeighbour) {
    TIRoundList list;
    list.Add(tag(7));
    // The links of a lone node point back at itself, so the end of a walk can be told only by
    // comparing with the tail, not by a null link.
    PRoundListNode only = list.Head();
    EXPECT_EQ(only, list.Tail());
    EXPECT_EQ(only->Next, only);
    EXPECT_EQ(only->Prev, only);
    EXPECT_EQ(list.Next(only), nullptr);
}

TEST(RoundList, TakenHeadBlocksTakeFirstUntilItIsDeleted) {
    TIRoundList list;
    // Null stands for an empty list here and for a blocked head further down, so a caller cannot
    // tell the two apart by the result.
    EXPECT_EQ(list.TakeFirst(), nullptr);
    for (intptr_t i = 1; i <= 3; ++i)
        list.Add(tag(i));
    PRoundListNode first = list.TakeFirst();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(untag(first->Item), 1);
    EXPECT_TRUE(first->Taken);
    EXPECT_EQ(list.GetCount(), 3); // taking leaves the node in the list
    // Later nodes are not taken, yet the taken head hides them.
    EXPECT_EQ(list.TakeFirst(), nullptr);
    // Removing the taken node makes the next one the head, and as that one is not taken, TakeFirst
    // works again.
    list.Delete(first);
    EXPECT_EQ(first, nullptr);
    PRoundListNode second = list.TakeFirst();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(untag(second->Item), 2);
}

TEST(RoundList, FindStopsAtFirstMatchAndAfterOneRound) {
    TIRoundList list;
    int calls = 0;
    // Counts how many items the search looks at and checks that the context arrives unchanged.
    auto counting = [&](void *ctx, void *item, void *key) {
        ++calls;
        EXPECT_EQ(ctx, &list);
        return item == key;
    };
    EXPECT_EQ(list.Find(tag(1), &list, counting), nullptr);
    EXPECT_EQ(calls, 0); // an empty list never calls the match function

    for (intptr_t i = 1; i <= 5; ++i)
        list.Add(tag(i % 3)); // 1 2 0 1 2
    PRoundListNode found = list.Find(tag(1), &list, counting);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, list.Head());
    EXPECT_EQ(calls, 1);

    // The 0 is the third item of 1 2 0 1 2, so the search must stop after three calls.
    calls = 0;
    found = list.Find(tag(0), &list, counting);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(calls, 3);

    calls = 0;
    EXPECT_EQ(list.Find(tag(9), &list, counting), nullptr);
    EXPECT_EQ(calls, 5); // one full round, not endless
    // Of the two nodes that hold 2, the one nearer the head is returned.
    EXPECT_EQ(list.Find(tag(2), nullptr, equalsKey), list.Next(list.Head()));
}

TEST(RoundList, DeleteKeepsTheRingWhereverTheNodeSits) {
    struct Case {
        const char *what;
        int victim; // index into the walk
        std::vector<intptr_t> after;
    } cases[] = {
        {"head", 0, {2, 3, 4}},
        {"middle", 2, {1, 2, 4}},
        {"tail", 3, {1, 2, 3}},
    };
    for (const auto &c : cases) {
        std::vector<intptr_t> freed;
        // A fresh list for each case, since every deletion is tried on the same four items.
        TIRoundList list([&](void *item) { freed.push_back(untag(item)); });
        for (intptr_t i = 1; i <= 4; ++i)
            list.Add(tag(i));
        PRoundListNode n = list.Head();
        for (int i = 0; i < c.victim; ++i)
            n = list.Next(n);
        list.Delete(n);
        EXPECT_EQ(n, nullptr) << c.what;
        EXPECT_EQ(walk(list), c.after) << c.what;
        EXPECT_EQ(list.GetCount(), 3) << c.what;
        // Items 1 to 4 sit at positions 0 to 3, so the item disposed of is the position plus one:
        // victim 2 frees item 3.
        EXPECT_EQ(freed, (std::vector<intptr_t>{c.victim + 1})) << c.what;
        EXPECT_EQ(list.Tail()->Next, list.Head()) << c.what;
        EXPECT_EQ(list.Head()->Prev, list.Tail()) << c.what;
    }
}

TEST(RoundList, FreeCallbackRunsOncePerDeletedNodeAndOncePerNodeOnClear) {
    // Declared outside the block because the list's destructor still adds to it when the block
    // ends.
    std::vector<intptr_t> freed;
    {
        TIRoundList list([&](void *item) { freed.push_back(untag(item)); });
        list.Add(tag(1));
        PRoundListNode only = list.Head();
        list.Delete(only);
        // Deleting the only node has to reset both ends to null, as its neighbours on either side
        // were the node itself.
        EXPECT_EQ(list.GetCount(), 0);
        EXPECT_EQ(list.Head(), nullptr);
        EXPECT_EQ(list.Tail(), nullptr);
        EXPECT_EQ(list.TakeFirst(), nullptr);
        EXPECT_EQ(freed, (std::vector<intptr_t>{1}));

        for (intptr_t i = 10; i <= 13; ++i)
            list.Add(tag(i));
        list.Clear();
        EXPECT_EQ(list.GetCount(), 0);
        EXPECT_EQ(list.Head(), nullptr);
        EXPECT_EQ(freed, (std::vector<intptr_t>{1, 10, 11, 12, 13})); // head to tail

        list.Add(tag(20));
        list.Add(tag(21));
        // A null pointer is accepted without an exception and without a call of the callback.
        PRoundListNode none = nullptr;
        list.Delete(none); // nothing to delete
        EXPECT_EQ(list.GetCount(), 2);
    }
    // Destruction clears what is left.
    EXPECT_EQ(freed, (std::vector<intptr_t>{1, 10, 11, 12, 13, 20, 21}));
}

TEST(RoundList, NodeWithoutPreviousLinkIsRefusedBeforeAnythingChanges) {
    int freed = 0;
    TIRoundList list([&](void *) { ++freed; });
    list.Add(tag(1));
    list.Add(tag(2));
    // This node was never added to a list and has no previous link. Delete has to notice that
    // before it unlinks or disposes of anything, so afterwards the pointer, the callback count and
    // both items are as before.
    TRoundListNode stray;
    PRoundListNode p = &stray;
    try {
        list.Delete(p);
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "Previous item was not found ! ");
    }
    EXPECT_EQ(p, &stray);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(walk(list), (std::vector<intptr_t>{1, 2}));
}

TEST(RoundList, CallbacksMayCallTheListAgainWithoutDeadlock) {
    // Set right after construction; no callback runs before the first Delete, so it is not null
    // when used.
    TIRoundList *self = nullptr;
    std::vector<intptr_t> freed;
    TIRoundList list([&](void *item) {
        freed.push_back(untag(item));
        // A job's disposal queues a follow-up job and reads the list.
        if (untag(item) < 100)
            self->Add(tag(untag(item) + 100));
        (void)self->GetCount();
        (void)self->Find(tag(-1), nullptr, equalsKey);
    });
    self = &list;
    list.Add(tag(1));
    list.Add(tag(2));
    PRoundListNode head = list.Head();
    // Disposing of 1 appends 101 while Delete is still running, which leaves 2, 101. If a lock
    // that cannot be taken twice were held during the callback, this would hang.
    list.Delete(head);
    EXPECT_EQ(walk(list), (std::vector<intptr_t>{2, 101}));

    // A match function that adds a record, as a pool does when it records a new object.
    PRoundListNode found = list.Find(tag(0), nullptr, [&](void *, void *item, void *) {
        // The new record goes before the head while the search stands on 2. The list is then 500,
        // 2, 101, and the search must still go on to 101.
        if (untag(item) == 2)
            self->Add(tag(500), true);
        return untag(item) == 101;
    });
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(untag(found->Item), 101);

    // The list holds 500, 2 and 101, and only 2 is below 100, so its disposal adds 102. Clear
    // removes the nodes that were there when it began, so the late arrival stays.
    list.Clear(); // the callback adds follow-ups for items below 100
    EXPECT_EQ(walk(list), (std::vector<intptr_t>{102}));
    EXPECT_EQ(list.GetCount(), 1);
}

TEST(RoundList, DeletingTheSameNodeFromItsOwnCallbackFailsCleanly) {
    TIRoundList *self = nullptr;
    PRoundListNode victim = nullptr;
    bool nestedFailed = false;
    TIRoundList list([&](void *item) {
        // Item 2 reaches this callback when the list is destroyed; by then victim points to a node
        // that is gone and must not be used.
        if (untag(item) != 1)
            return;
        // A copy, so that the nested call works on a pointer of its own and victim stays as it is.
        PRoundListNode again = victim;
        try {
            // The node is already out of the ring when its callback runs, so a second Delete has
            // to throw. The exception is caught here, and the outer Delete can finish.
            self->Delete(again);
        } catch (const Exception &) {
            nestedFailed = true;
        }
    });
    self = &list;
    list.Add(tag(1));
    list.Add(tag(2));
    victim = list.Head();
    PRoundListNode n = victim;
    list.Delete(n);
    EXPECT_TRUE(nestedFailed);
    EXPECT_EQ(walk(list), (std::vector<intptr_t>{2}));
    EXPECT_EQ(list.GetCount(), 1);
}

// Producers add jobs (some at the head), consumers take the head and delete it, observers read the
// count: every job is disposed of exactly once and the count ends at zero.
TEST(RoundList, ManyThreadsQueueAndDisposeEveryJobOnce) {
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 3000;
    constexpr int kTotal = kProducers * kPerProducer;
    // One counter per job number, so a job disposed of twice and another one lost cannot cancel
    // each other out as they would in a single total.
    std::vector<std::atomic<int>> disposed(kTotal);
    std::atomic<int> disposedCount{0};
    TIRoundList list([&](void *item) {
        auto *job = static_cast<int *>(item);
        // The number is read before the job is deleted, as it lives in the job's own memory.
        disposed[*job].fetch_add(1);
        disposedCount.fetch_add(1);
        delete job;
    });
    std::atomic<bool> producing{true};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            // Each producer has its own range of numbers: producer 2 with i = 5 makes job 6005.
            // Every seventh job, beginning with i = 0, goes to the head, so the head changes while
            // consumers are taking from it.
            for (int i = 0; i < kPerProducer; ++i)
                list.Add(new int(p * kPerProducer + i), i % 7 == 0);
        });
    std::atomic<int> taken{0};
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            // The number of disposed jobs ends the loop. A null from TakeFirst would not do,
            // because it also comes while another consumer holds the head or before a producer has
            // added anything.
            while (disposedCount.load() < kTotal) {
                if (PRoundListNode n = list.TakeFirst()) {
                    taken.fetch_add(1);
                    list.Delete(n);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    threads.emplace_back([&] {
        while (producing.load()) {
            int n = list.GetCount();
            EXPECT_GE(n, 0);
            EXPECT_LE(n, kTotal);
            std::this_thread::yield();
        }
    });
    // Joins the producers and consumers, which come first in the vector. The observer runs until
    // the flag is cleared, so joining it before that would wait for ever.
    for (int i = 0; i < kProducers + kConsumers; ++i)
        threads[i].join();
    producing = false;
    threads.back().join();

    EXPECT_EQ(list.GetCount(), 0);
    // Equal to the number of jobs only if no job was handed to two consumers.
    EXPECT_EQ(taken.load(), kTotal);
    EXPECT_EQ(list.Head(), nullptr);
    for (int i = 0; i < kTotal; ++i)
        ASSERT_EQ(disposed[i].load(), 1) << "job " << i;
}

// A pool: threads claim a free record inside the match function, use it alone, give it back; when
// none is free they add one. No record is ever held by two threads at once.
TEST(RoundList, ManyThreadsClaimPoolRecordsWithoutSharingOne) {
    struct Record {
        // inUse is the claim itself; holders is there only to detect two threads in one record.
        std::atomic<int> inUse{0};
        std::atomic<int> holders{0};
    };
    std::atomic<int> freedRecords{0};
    // Held by pointer so that the test can destroy the list before its end and then count the
    // freed records.
    auto list = std::make_unique<TIRoundList>([&](void *item) {
        delete static_cast<Record *>(item);
        freedRecords.fetch_add(1);
    });
    for (int i = 0; i < 4; ++i)
        list->Add(new Record);
    auto matchFree = [](void *, void *item, void *) {
        auto *r = static_cast<Record *>(item);
        int expected = 0;
        // Succeeds only for the thread that changes 0 to 1, so finding a record and claiming it
        // are one step. With a claim made after Find returned, two threads could pick the same
        // record.
        return r->inUse.compare_exchange_strong(expected, 1);
    };
    std::atomic<int> added{4}, overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                PRoundListNode n = list->Find(nullptr, nullptr, matchFree);
                Record *r = nullptr;
                if (n != nullptr) {
                    r = static_cast<Record *>(n->Item);
                } else {
                    r = new Record;
                    // Marked as used before it is added; otherwise another thread could claim it
                    // as soon as it is in the list.
                    r->inUse = 1;
                    list->Add(r, true);
                    added.fetch_add(1);
                }
                // fetch_add returns the former value, so anything but 0 means that another thread
                // is inside this record.
                if (r->holders.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                r->holders.fetch_sub(1);
                // The claim is released last. If it went first, the next thread could still find
                // holders at 1 and report an overlap that never happened.
                r->inUse.store(0);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(list->GetCount(), added.load());
    EXPECT_LE(added.load(), 4 + 8); // a thread adds only while every record is held
    list.reset();
    EXPECT_EQ(freedRecords.load(), added.load());
}

// ---------------------------------------------------------------------------------------------
// TUbinaryTree

namespace {

// Checks the search order and the parent links; returns the keys in order.
std::vector<int32_t> checkedKeys(const TUbinaryTree &tree) {
    // Visits left subtree, node, right subtree, so a sound tree gives its keys in rising order:
    // 50, 30, 70 come out as 30, 50, 70. An empty tree gives an empty vector.
    std::vector<int32_t> keys;
    PUbinaryTreeNode root = tree.Root();
    if (root == nullptr)
        return keys;
    // Code that climbs by Parent must therefore stop where a node is its own parent, as there is
    // no null at the top.
    EXPECT_EQ(root->Parent, root) << "the root is its own parent";
    // A std::function and not a plain lambda, because the visit calls itself by name.
    std::function<void(PUbinaryTreeNode)> visit = [&](PUbinaryTreeNode n) {
        if (n->Left) {
            EXPECT_EQ(n->Left->Parent, n) << "key " << n->Left->Key;
            visit(n->Left);
        }
        keys.push_back(n->Key);
        if (n->Right) {
            EXPECT_EQ(n->Right->Parent, n) << "key " << n->Right->Key;
            visit(n->Right);
        }
    };
    visit(root);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // In a sorted sequence equal keys stand side by side, so looking at neighbours is enough to
    // find a duplicate.
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    return keys;
}

} // namespace

TEST(BinaryTree, InsertHangsLeavesAndFindDescends) {
    TUbinaryTree tree;
    EXPECT_EQ(tree.Find(5), nullptr);
    PUbinaryTreeNode root = tree.Insert(50, tag(500));
    EXPECT_EQ(tree.Root(), root);
    EXPECT_EQ(root->Parent, root);
    PUbinaryTreeNode left = tree.Insert(30, tag(300));
    PUbinaryTreeNode right = tree.Insert(70, tag(700));
    EXPECT_EQ(root->Left, left);
    EXPECT_EQ(root->Right, right);
    EXPECT_EQ(left->Parent, root);
    EXPECT_EQ(tree.Find(70), right);
    EXPECT_EQ(untag(tree.Find(30)->Data), 300);
    EXPECT_EQ(tree.Find(40), nullptr);
    // Keys are compared as signed numbers, so -5 goes to the far left; null is accepted as data.
    tree.Insert(-5, nullptr);
    EXPECT_EQ(checkedKeys(tree), (std::vector<int32_t>{-5, 30, 50, 70}));
}

TEST(BinaryTree, DuplicateKeyIsASilentAbortAndChangesNothing) {
    int freed = 0;
    // The first argument is the callback for nodes and the second the one that disposes of the
    // data; the counter watches the second.
    TUbinaryTree tree(nullptr, [&](void *) { ++freed; });
    for (int k : {50, 30, 70})
        tree.Insert(k, tag(k));
    // Tried for a leaf and then for the root, so the duplicate is noticed at the bottom of the
    // descent and at its start.
    EXPECT_THROW(tree.Insert(30, tag(999)), EAbort);
    EXPECT_THROW(tree.Insert(50, tag(999)), EAbort);
    EXPECT_EQ(freed, 0); // the rejected data belongs to the caller still
    EXPECT_EQ(checkedKeys(tree), (std::vector<int32_t>{30, 50, 70}));
    EXPECT_EQ(untag(tree.Find(30)->Data), 30);
}

// Every key of several tree shapes deleted in turn from a fresh tree: the others stay findable, the
// order and the parent links hold, and the data of the removed node alone is disposed of.
TEST(BinaryTree, DeletingAnyNodeKeepsEveryOtherKeyFindable) {
    const std::vector<std::vector<int32_t>> shapes = {
        {50, 30, 70, 20, 40, 60, 80, 35, 45, 65}, // root with both children, inner nodes with both
        {50, 30, 20, 10},                         // root with a left chain only
        {50, 70, 80, 90},                         // root with a right chain only
        {50, 70, 60, 55, 65, 30},                 // right child whose subtree has a left spine
        {42},                                     // a lone root
    };
    for (const auto &shape : shapes) {
        // Each key of each shape is deleted from a tree of its own, which makes 25 trees. The
        // order of insertion gives the shape: 50, 30, 20, 10 hang one below the other on the left.
        for (int32_t victimKey : shape) {
            std::vector<intptr_t> freed;
            TUbinaryTree tree(nullptr, [&](void *d) { freed.push_back(untag(d)); });
            for (int32_t k : shape)
                tree.Insert(k, tag(k));
            PUbinaryTreeNode victim = tree.Find(victimKey);
            tree.Delete(victim);
            EXPECT_EQ(victim, nullptr);
            EXPECT_EQ(freed, (std::vector<intptr_t>{victimKey})) << "victim " << victimKey;
            // The expected keys are the shape without the victim, sorted to match the order
            // checkedKeys returns. For the lone root 42 this is empty, and the tree must then have
            // no root.
            std::vector<int32_t> expected = shape;
            expected.erase(std::find(expected.begin(), expected.end(), victimKey));
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(checkedKeys(tree), expected) << "victim " << victimKey;
            EXPECT_EQ(tree.Find(victimKey), nullptr);
            for (int32_t k : expected)
                EXPECT_NE(tree.Find(k), nullptr) << "key " << k << " victim " << victimKey;
        }
    }
}

TEST(BinaryTree, RootWithBothChildrenGivesWayToItsRightChild) {
    TUbinaryTree tree;
    for (int k : {50, 30, 70, 60, 55, 80})
        tree.Insert(k, nullptr);
    // A separate variable, as Delete sets the pointer it is given to null.
    PUbinaryTreeNode root = tree.Root();
    // Below 50 hang 30 on the left and 70 on the right, with 60 and then 55 down the left side of
    // 70. As 30 is smaller than every key on the right, it may go under 55, the smallest of them,
    // without breaking the order.
    tree.Delete(root);
    ASSERT_NE(tree.Root(), nullptr);
    EXPECT_EQ(tree.Root()->Key, 70);
    // The old left subtree hangs under the leftmost node of the right subtree.
    EXPECT_EQ(tree.Find(30)->Parent, tree.Find(55));
    EXPECT_EQ(checkedKeys(tree), (std::vector<int32_t>{30, 55, 60, 70, 80}));
}

TEST(BinaryTree, DeleteOfNothingDoesNothing) {
    int freed = 0;
    TUbinaryTree tree(nullptr, [&](void *) { ++freed; });
    tree.Insert(1, nullptr);
    PUbinaryTreeNode none = nullptr;
    tree.Delete(none);
    EXPECT_EQ(freed, 0);
    EXPECT_NE(tree.Find(1), nullptr);
}

TEST(BinaryTree, DamagedLinksRaiseAnAssertionAndLeaveTheTreeAlone) {
    int freed = 0;
    TUbinaryTree tree(nullptr, [&](void *) { ++freed; });
    for (int k : {50, 30, 70, 40})
        tree.Insert(k, nullptr);
    PUbinaryTreeNode node = tree.Find(40);
    // 40 is the right child of 30 and 70 has no children, so the parent named by the node does not
    // know it. Delete must see this before it changes a link.
    node->Parent = tree.Find(70); // 70 does not hold 40 as a child
    PUbinaryTreeNode p = node;
    try {
        tree.Delete(p);
        FAIL() << "no exception";
    } catch (const EAssertionFailed &e) {
        std::string text = e.what();
        // Searching backwards from position 0 can match only at the very start, so this tests a
        // prefix that ends with the key. The rest of the message names the source file.
        EXPECT_EQ(text.rfind("Unclear deleting condition: Tree damaged ? 40", 0), 0u) << text;
        EXPECT_NE(text.find("vokQueueUnit.cpp"), std::string::npos) << text;
    }
    EXPECT_EQ(p, node);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(tree.Find(30)->Right, node);
    // The link is put right by hand, because checkedKeys compares every parent link and the tree
    // still has to be destroyed in order.
    node->Parent = tree.Find(30);
    EXPECT_EQ(checkedKeys(tree), (std::vector<int32_t>{30, 40, 50, 70}));
}

TEST(BinaryTree, ClearFreesChildrenBeforeParentsRightSubtreeFirst) {
    std::vector<intptr_t> freed;
    TUbinaryTree tree(nullptr, [&](void *d) { freed.push_back(untag(d)); });
    for (int k : {50, 30, 70, 20, 40, 60, 80})
        tree.Insert(k, tag(k));
    tree.Clear();
    // The right side goes first as 80, 60, 70, then the left as 40, 20, 30, and the root comes
    // last. Each node follows its own children, so no link is needed after its node is gone.
    EXPECT_EQ(freed, (std::vector<intptr_t>{80, 60, 70, 40, 20, 30, 50}));
    EXPECT_EQ(tree.Root(), nullptr);
    EXPECT_EQ(tree.Find(50), nullptr);
    tree.Insert(1, tag(1)); // usable again
    EXPECT_NE(tree.Find(1), nullptr);
}

TEST(BinaryTree, FailingDisposalIsReportedAfterEveryNodeIsFreed) {
    int calls = 0;
    TUbinaryTree tree(nullptr, [&](void *d) {
        ++calls;
        // The disposal order is 70, 20, 30, 50, so the failure comes third and 50 must still be
        // freed after it. Clear keeps the error and throws at the end with its own text in front.
        if (untag(d) == 30)
            throw Exception("boom");
    });
    for (int k : {50, 30, 70, 20})
        tree.Insert(k, tag(k));
    try {
        tree.Clear();
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "Error occurred when deleting nodes! boom");
    }
    EXPECT_EQ(calls, 4);
    // With the tree empty, the destructor has no data left to pass to the throwing callback.
    EXPECT_EQ(tree.Root(), nullptr);
}

TEST(BinaryTree, NodeCallbackIsKeptButNeverCalled) {
    int nodeCalls = 0;
    // Insert, Delete and Clear all run with this callback in place, and none may call it; OnNode
    // still has to return it.
    TUbinaryTree tree([&](PUbinaryTreeNode) { ++nodeCalls; }, nullptr);
    for (int k : {2, 1, 3})
        tree.Insert(k, nullptr);
    PUbinaryTreeNode n = tree.Find(2);
    tree.Delete(n);
    tree.Clear();
    EXPECT_EQ(nodeCalls, 0);
    ASSERT_TRUE(static_cast<bool>(tree.OnNode()));
}

TEST(BinaryTree, DisposalMayCallTheTreeAgainWithoutDeadlock) {
    TUbinaryTree *self = nullptr;
    std::vector<int32_t> seen;
    TUbinaryTree tree(nullptr, [&](void *d) {
        // A group's disposal looks up and files its neighbour group.
        if (untag(d) < 10 && self->Find(static_cast<int32_t>(untag(d) + 1)) == nullptr)
            self->Insert(static_cast<int32_t>(untag(d) + 1000), tag(untag(d) + 1000));
        seen.push_back(static_cast<int32_t>(untag(d)));
    });
    self = &tree;
    for (int k : {5, 3, 8})
        tree.Insert(k, tag(k));
    PUbinaryTreeNode n = tree.Find(3);
    // No key 4 exists, so disposing of 3 files 1003 while Delete is still at work.
    tree.Delete(n);
    EXPECT_NE(tree.Find(1003), nullptr);
    tree.Clear();
    // The four are 3 from Delete, then 5, 8 and 1003 from Clear. During Clear, 5 files 1005 and 8
    // files 1008; these are not disposed of yet, and being above 10 they file nothing more when
    // the destructor reaches them.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_NE(tree.Find(1005), nullptr); // filed during Clear; the destructor frees it
}

// Threads insert their own keys and delete every other one while others search; racing inserts of
// one key let exactly one win. Counts and disposals end right.
TEST(BinaryTree, ManyThreadsInsertFindAndDelete) {
    constexpr int kThreads = 8, kPerThread = 600;
    std::atomic<int> freed{0};
    TUbinaryTree tree(nullptr, [&](void *) { freed.fetch_add(1); });
    std::atomic<int> sharedWins{0}, sharedAborts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Keys interleave between threads so that the tree's shape mixes their work.
            for (int i = 0; i < kPerThread; ++i) {
                // 7919 and 600 share no factor, so i * 7919 % 600 takes each value from 0 to 599
                // once, in mixed order. Times 8 plus t + 1, that gives every thread its own keys
                // within 1 to 4800: i = 1 gives 119, which is key 953 for thread 0 and 960 for
                // thread 7.
                int32_t key = (i * 7919 % kPerThread) * kThreads + t + 1;
                tree.Insert(key, tag(key));
                try {
                    // Negative keys cannot meet the threads' own positive ones. Of the eight
                    // attempts at each, one inserts and seven end in EAbort.
                    tree.Insert(-(i + 1), nullptr); // every thread tries the same negative keys
                    sharedWins.fetch_add(1);
                } catch (const EAbort &) {
                    sharedAborts.fetch_add(1);
                }
                if (i % 2 == 1) {
                    // No other thread deletes this key, so the node found stays valid until it is
                    // deleted here.
                    PUbinaryTreeNode n = tree.Find(key);
                    ASSERT_NE(n, nullptr);
                    ASSERT_EQ(untag(n->Data), key);
                    tree.Delete(n);
                }
                (void)tree.Find(key + 1);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(sharedWins.load(), kPerThread);
    EXPECT_EQ(sharedAborts.load(), kPerThread * (kThreads - 1));
    // The walk follows the links directly, so it waits until all threads have been joined.
    const auto keys = checkedKeys(tree);
    // Half of the 4800 own keys are left, 2400, and with the 600 shared ones that makes 3000.
    EXPECT_EQ(keys.size(), static_cast<size_t>(kThreads * kPerThread / 2 + kPerThread));
    EXPECT_EQ(freed.load(), kThreads * kPerThread / 2);
    tree.Clear();
    // Clear disposes of the remaining 3000 after the 2400 already counted, 5400 in all. The shared
    // keys have null data and are counted too, so a disposal callback must be ready for null.
    EXPECT_EQ(freed.load(), kThreads * kPerThread + kPerThread);
}
